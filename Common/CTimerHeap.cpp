#include "CTimerHeap.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "Clock.h"

namespace {
// Positions are ints, and the array size in bytes must fit a size_t.
constexpr uint64_t kMaxEntries =
    (static_cast<uint64_t>(INT_MAX) < SIZE_MAX / sizeof(void*)) ? static_cast<uint64_t>(INT_MAX)
                                                                 : SIZE_MAX / sizeof(void*);
}  // namespace

CTimerHeap::CTimerHeap() = default;

CTimerHeap::~CTimerHeap() {
  clearTimers();
  free(m_entries);
  m_entries = nullptr;
  m_capacity = 0;
}

uintptr_t CTimerHeap::NextToken() {
  // Tokens count up from 1 (0 would read as NULL). With 64-bit pointers they
  // never wrap; on a 32-bit build a wrap after 2^32 timers skips every token
  // that is still scheduled.
  do {
    ++m_lastToken;
    if (m_lastToken == 0) ++m_lastToken;
  } while (m_live.count(m_lastToken) != 0);
  return m_lastToken;
}

CTimerHeap::Node* CTimerHeap::Find(const TimerHandle* handle) const {
  if (!handle) return nullptr;
  auto it = m_live.find(reinterpret_cast<uintptr_t>(handle));
  return it == m_live.end() ? nullptr : it->second;
}

bool CTimerHeap::isPending(const TimerHandle* handle) const { return Find(handle) != nullptr; }

// Ends a timer: its record goes, its token turns stale, and it leaves the heap.
// The node of a timer whose callback is running is freed by processTimers once
// the callback has returned.
void CTimerHeap::EndNode(Node* node) {
  delete node->record;
  node->record = nullptr;
  m_live.erase(node->token);
  if (node->position != -1) Erase(node);
  if (!node->firing) delete node;
}

bool CTimerHeap::Reserve(uint32_t needed) {
  if (needed <= m_capacity) return true;
  if (needed > kMaxEntries) return false;
  uint64_t cap = m_capacity == 0 ? 8 : static_cast<uint64_t>(m_capacity) * 2;
  if (cap < needed) cap = needed;
  if (cap > kMaxEntries) cap = kMaxEntries;
  void* grown = realloc(m_entries, static_cast<size_t>(cap) * sizeof(Node*));
  if (!grown) return false;  // the old array stays as it was
  m_entries = static_cast<Node**>(grown);
  m_capacity = static_cast<uint32_t>(cap);
  return true;
}

void CTimerHeap::Place(uint32_t i, Node* node) {
  m_entries[i] = node;
  node->position = static_cast<int>(i);
}

void CTimerHeap::SiftUp(uint32_t i, Node* node) {
  while (i != 0) {
    uint32_t parent = (i - 1) / 2;
    if (!(m_entries[parent]->deadlineUs > node->deadlineUs)) break;
    Place(i, m_entries[parent]);
    i = parent;
  }
  Place(i, node);
}

// Ties keep the moving node where it is, and between equal children the right
// one is taken.
void CTimerHeap::SiftDown(uint32_t i, Node* node) {
  const uint64_t n = m_count;
  uint64_t c = 2 * static_cast<uint64_t>(i) + 2;
  while (c <= n) {
    if (c == n || m_entries[c]->deadlineUs > m_entries[c - 1]->deadlineUs) --c;
    if (!(node->deadlineUs > m_entries[c]->deadlineUs)) break;
    Place(i, m_entries[c]);
    i = static_cast<uint32_t>(c);
    c = 2 * c + 2;
  }
  Place(i, node);
}

bool CTimerHeap::Insert(Node* node) {
  if (!Reserve(m_count + 1)) {
    node->position = -1;  // stays pending but never fires; cancelling frees it
    return false;
  }
  ++m_count;
  SiftUp(m_count - 1, node);
  return true;
}

CTimerHeap::Node* CTimerHeap::Pop() {
  if (m_count == 0) return nullptr;
  Node* top = m_entries[0];
  --m_count;
  if (m_count > 0) SiftDown(0, m_entries[m_count]);
  top->position = -1;
  return top;
}

void CTimerHeap::Erase(Node* node) {
  int p = node->position;
  if (p == -1) return;
  --m_count;
  Node* last = m_entries[m_count];
  if (last != node) {
    uint32_t up = static_cast<uint32_t>(p);
    if (up > 0 && m_entries[(up - 1) / 2]->deadlineUs > last->deadlineUs)
      SiftUp(up, last);
    else
      SiftDown(up, last);
  }
  node->position = -1;
}

TimerHandle* CTimerHeap::addTimer(int intervalMs, TimerCallback callback, void* argument, int once) {
  if (intervalMs <= 0 || !callback) return nullptr;
  Node* node = new Node;
  node->position = -1;
  node->deadlineUs = Clock::NowUs() + static_cast<int64_t>(intervalMs) * 1000;
  node->record = new TimerRecord{intervalMs, callback, argument, once};
  node->token = NextToken();
  node->firing = false;
  m_live[node->token] = node;
  Insert(node);
  PublishNextDeadline();
  return reinterpret_cast<TimerHandle*>(node->token);
}

void CTimerHeap::cancelTimer(TimerHandle* handle) {
  Node* node = Find(handle);
  if (node) EndNode(node);
  PublishNextDeadline();
}

void CTimerHeap::clearTimers() {
  while (Node* node = Pop()) EndNode(node);
  // What is left is out of the heap: the timer whose callback is running (so
  // a periodic one is not put back) and any that found no room in the array.
  while (!m_live.empty()) EndNode(m_live.begin()->second);
  PublishNextDeadline();
}

void CTimerHeap::PublishNextDeadline() {
  m_NextDeadlineUs.store(m_count > 0 ? m_entries[0]->deadlineUs : kNoDeadline, std::memory_order_release);
}

int CTimerHeap::processTimers() { return processTimers(Clock::NowUs()); }

int CTimerHeap::processTimers(int64_t nowUs) {
  // Timers that callbacks add or cancel change the heap on the way; what is
  // published is its state at the end.
  struct Publish {
    CTimerHeap* heap;
    ~Publish() { heap->PublishNextDeadline(); }
  } publish{this};
  int result = -1;
  // Only what is due at the start of the call runs in it: a callback slower
  // than its own period can then not keep the loop here for ever.
  const int64_t start = nowUs;
  bool fired = false;
  while (m_count > 0) {
    Node* head = m_entries[0];
    if (head->deadlineUs > start) {
      int64_t waitUs = head->deadlineUs - (fired ? Clock::NowUs() : start);
      if (waitUs < 0) waitUs = 0;
      return WaitMs(waitUs);
    }

    // Out of the heap while its callback runs, so that the callback may add,
    // cancel (itself included) or clear timers freely.
    Pop();
    head->firing = true;
    TimerRecord* record = head->record;
    record->callback(record->argument);
    head->firing = false;
    fired = true;
    result = 0;

    if (!head->record) {  // the callback ended its own timer
      delete head;
      continue;
    }
    if (head->record->once == 1) {
      EndNode(head);
      continue;
    }
    // Fixed rate: the next deadline follows the last one, not now, so missed
    // ticks are caught up (within this call when they were due at its start).
    const int64_t intervalUs = static_cast<int64_t>(head->record->interval) * 1000;
    head->deadlineUs += intervalUs;
    if (head->deadlineUs <= start) {
      int64_t due = (start - head->deadlineUs) / intervalUs + 1;
      if (due > kMaxCatchUpTicks) head->deadlineUs += (due - kMaxCatchUpTicks) * intervalUs;
    }
    Insert(head);
  }
  return result;
}

// ---------------------------------------------------------------- free functions

CTimerHeap* createTimerHeap() { return new CTimerHeap(); }

void destroyTimerHeap(CTimerHeap* heap) { delete heap; }

TimerHandle* addTimer(CTimerHeap* heap, int intervalMs, TimerCallback callback, void* argument, int once) {
  return heap ? heap->addTimer(intervalMs, callback, argument, once) : nullptr;
}

void cancelTimer(CTimerHeap* heap, TimerHandle* handle) {
  if (heap) heap->cancelTimer(handle);
}

void clearTimers(CTimerHeap* heap) {
  if (heap) heap->clearTimers();
}

int processTimers(CTimerHeap* heap) { return heap ? heap->processTimers() : -1; }
