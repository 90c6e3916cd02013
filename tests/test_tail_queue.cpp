// The tail queue of untyped data pointers.
#include <gtest/gtest.h>

#include <vector>

#include "CVXTailQ.h"

namespace {

// Data pointers of the queue front to back, and back to front.
std::vector<int> Forward(const CVXTailQ& q) {
  std::vector<int> v;
  // Walks First then Next until null, reading each entry's data as an int, so a queue holding
  // &v[0]..&v[3] yields {0, 1, 2, 3}.
  for (CVXTailQEntry* e = q.First(); e != nullptr; e = q.Next(e)) v.push_back(*static_cast<int*>(q.GetData(e)));
  return v;
}
std::vector<int> Backward(const CVXTailQ& q) {
  std::vector<int> v;
  // Walks Last then Prev and inserts each value at the front, so a queue whose links agree in both
  // directions yields the same vector as Forward.
  for (CVXTailQEntry* e = q.Last(); e != nullptr; e = q.Prev(e)) v.insert(v.begin(), *static_cast<int*>(q.GetData(e)));
  return v;
}

TEST(CVXTailQ, InsertMoveRemoveKeepBothDirectionsConsistent) {
  int v[5] = {0, 1, 2, 3, 4};
  CVXTailQ q;
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.First(), nullptr);
  EXPECT_EQ(q.Last(), nullptr);

  CVXTailQEntry* e1 = q.InsertTail(&v[1]);
  EXPECT_EQ(q.First(), e1);
  EXPECT_EQ(q.Last(), e1);
  CVXTailQEntry* e2 = q.InsertTail(&v[2]);
  CVXTailQEntry* e0 = q.InsertHead(&v[0]);
  CVXTailQEntry* e3 = q.InsertTail(&v[3]);
  EXPECT_EQ(q.Count(), 4);
  EXPECT_EQ(Forward(q), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Backward(q), Forward(q));
  EXPECT_EQ(q.Prev(e0), nullptr);
  EXPECT_EQ(q.Next(e3), nullptr);

  // Moving the tail e3 of 0,1,2,3 to the head gives 3,0,1,2 and returns 1.
  EXPECT_EQ(q.MoveToHead(e3), 1);
  EXPECT_EQ(Forward(q), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(Backward(q), Forward(q));
  // From 3,0,1,2, e3 goes back to the tail (0,1,2,3), then e0 follows it (1,2,3,0).
  EXPECT_EQ(q.MoveToTail(e3), 1);
  EXPECT_EQ(q.MoveToTail(e0), 1);
  EXPECT_EQ(Forward(q), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(Backward(q), Forward(q));
  // An entry already at the head may be moved there again, with order and count unchanged.
  EXPECT_EQ(q.MoveToHead(q.First()), 1);
  EXPECT_EQ(Forward(q), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(q.Count(), 4);

  EXPECT_EQ(q.Remove(e0), 1);  // the last one
  EXPECT_EQ(q.Last(), e3);
  EXPECT_EQ(Backward(q), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Remove(e1), 1);  // the first one
  EXPECT_EQ(q.First(), e2);
  EXPECT_EQ(q.Remove(e2), 1);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.Remove(e3), 1);
  // Removing the only entry left must reset both ends, not just the count.
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Last(), nullptr);

  // Usable again after it ran empty.
  CVXTailQEntry* e4 = q.InsertHead(&v[4]);
  EXPECT_EQ(q.First(), e4);
  EXPECT_EQ(q.Last(), e4);
  // SetData swaps the pointer the entry carries and returns 1, and GetData then reports the new
  // one.
  EXPECT_EQ(q.SetData(e4, &v[2]), 1);
  EXPECT_EQ(q.GetData(e4), &v[2]);
  // The destructor frees the entry still queued (the leak checker watches).
}

TEST(CVXTailQ, NullArgumentsAreRefused) {
  CVXTailQ q;
  // Null data pointers are refused, and nothing is added; calls given a null entry return 0 or
  // null.
  EXPECT_EQ(q.InsertHead(nullptr), nullptr);
  EXPECT_EQ(q.InsertTail(nullptr), nullptr);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Remove(nullptr), 0);
  EXPECT_EQ(q.MoveToHead(nullptr), 0);
  EXPECT_EQ(q.MoveToTail(nullptr), 0);
  EXPECT_EQ(q.SetData(nullptr, &q), 0);
  EXPECT_EQ(q.GetData(nullptr), nullptr);
  EXPECT_EQ(q.Next(nullptr), nullptr);
  EXPECT_EQ(q.Prev(nullptr), nullptr);
}

}  // namespace
