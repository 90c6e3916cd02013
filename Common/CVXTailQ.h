// A doubly linked tail queue of untyped data pointers (the data is not owned).
#ifndef MESHWAVE_CVXTAILQ_H
#define MESHWAVE_CVXTAILQ_H

struct CVXTailQEntry {
  void* data;
  CVXTailQEntry* next;
  CVXTailQEntry** prev;  // address of the previous entry's `next` (or of the head's `first`)
};

struct CVXTailQHead {
  CVXTailQEntry* first;
  CVXTailQEntry** last;  // address of the last entry's `next` (or of `first` when empty)
};

class CVXTailQ {
 public:
  CVXTailQ();
  // Frees the head and every entry still queued (not the data).
  virtual ~CVXTailQ();
  CVXTailQ(const CVXTailQ&) = delete;
  CVXTailQ& operator=(const CVXTailQ&) = delete;

  // The new entry, or null for null data.
  CVXTailQEntry* InsertHead(void* data);
  CVXTailQEntry* InsertTail(void* data);
  // The entry must belong to this queue. 1 when done, 0 for null.
  int Remove(CVXTailQEntry* entry);
  int MoveToHead(CVXTailQEntry* entry);
  int MoveToTail(CVXTailQEntry* entry);

  int Count() const { return m_iCount; }
  bool IsEmpty() const { return m_pHead->first == nullptr; }
  CVXTailQEntry* First() const { return m_pHead->first; }
  CVXTailQEntry* Last() const;
  CVXTailQEntry* Next(const CVXTailQEntry* entry) const { return entry ? entry->next : nullptr; }
  CVXTailQEntry* Prev(const CVXTailQEntry* entry) const;
  void* GetData(const CVXTailQEntry* entry) const { return entry ? entry->data : nullptr; }
  int SetData(CVXTailQEntry* entry, void* data);

 private:
  void Unlink(CVXTailQEntry* entry);
  void LinkHead(CVXTailQEntry* entry);
  void LinkTail(CVXTailQEntry* entry);

  CVXTailQHead* m_pHead;
  int m_iCount;
};

#endif
