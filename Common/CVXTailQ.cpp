/*
 * Keeps untyped data pointers in a doubly linked queue of heap-allocated entries, where each
 * `prev` holds the address of the previous link (an entry's `next` or the head's `first`) rather
 * than the previous entry. The head's `last` points at the last entry's `next`, or at `first` when
 * empty. Insert methods allocate entries, Remove frees them, and the Move methods relink without
 * allocating; the data itself is never freed.
 */
#include "CVXTailQ.h"

#include <cstddef>

CVXTailQ::CVXTailQ() : m_pHead(new CVXTailQHead), m_iCount(0) {
  m_pHead->first = nullptr;
  // An empty queue's `last` points at `first`, so the first LinkTail stores its entry there.
  m_pHead->last = &m_pHead->first;
}

CVXTailQ::~CVXTailQ() {
  CVXTailQEntry* entry = m_pHead->first;
  while (entry != nullptr) {
    CVXTailQEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  delete m_pHead;
}

void CVXTailQ::LinkHead(CVXTailQEntry* entry) {
  entry->next = m_pHead->first;
  // With no old first entry the new one is also last, so `last` moves to its `next`.
  if (entry->next != nullptr)
    entry->next->prev = &entry->next;
  else
    m_pHead->last = &entry->next;
  m_pHead->first = entry;
  entry->prev = &m_pHead->first;
}

void CVXTailQ::LinkTail(CVXTailQEntry* entry) {
  entry->next = nullptr;
  entry->prev = m_pHead->last;
  *m_pHead->last = entry;
  m_pHead->last = &entry->next;
}

void CVXTailQ::Unlink(CVXTailQEntry* entry) {
  // Removing the last entry moves `last` back to the link that pointed at it, e.g. `first` when it
  // was alone.
  if (entry->next != nullptr)
    entry->next->prev = entry->prev;
  else
    m_pHead->last = entry->prev;
  *entry->prev = entry->next;
}

CVXTailQEntry* CVXTailQ::InsertHead(void* data) {
  if (data == nullptr) return nullptr;
  CVXTailQEntry* entry = new CVXTailQEntry{data, nullptr, nullptr};
  LinkHead(entry);
  m_iCount++;
  return entry;
}

CVXTailQEntry* CVXTailQ::InsertTail(void* data) {
  if (data == nullptr) return nullptr;
  CVXTailQEntry* entry = new CVXTailQEntry{data, nullptr, nullptr};
  LinkTail(entry);
  m_iCount++;
  return entry;
}

int CVXTailQ::Remove(CVXTailQEntry* entry) {
  if (entry == nullptr) return 0;
  Unlink(entry);
  delete entry;
  m_iCount--;
  return 1;
}

int CVXTailQ::MoveToHead(CVXTailQEntry* entry) {
  if (entry == nullptr) return 0;
  Unlink(entry);
  LinkHead(entry);
  return 1;
}

int CVXTailQ::MoveToTail(CVXTailQEntry* entry) {
  if (entry == nullptr) return 0;
  Unlink(entry);
  LinkTail(entry);
  return 1;
}

namespace {
// The entry whose `next` member lives at `link`.
CVXTailQEntry* EntryOfLink(CVXTailQEntry** link) {
  // `link` must be an entry's `next`, never the head's `first`; Last and Prev check that before
  // calling.
  return reinterpret_cast<CVXTailQEntry*>(reinterpret_cast<char*>(link) - offsetof(CVXTailQEntry, next));
}
}  // namespace

CVXTailQEntry* CVXTailQ::Last() const {
  if (m_pHead->last == &m_pHead->first) return nullptr;
  return EntryOfLink(m_pHead->last);
}

CVXTailQEntry* CVXTailQ::Prev(const CVXTailQEntry* entry) const {
  if (entry == nullptr || entry->prev == &m_pHead->first) return nullptr;
  return EntryOfLink(entry->prev);
}

int CVXTailQ::SetData(CVXTailQEntry* entry, void* data) {
  if (entry == nullptr) return 0;
  entry->data = data;
  return 1;
}
