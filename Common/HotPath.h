// MW_PER_FRAME marks a function that runs for every frame the client carries.
// It is written on the function's declaration in its header, so that the
// definition reads as plain C++.
//
// The compiler gathers such functions in one place (.text.hot), so that the
// code of one frame lies on a few pages rather than being spread over the
// whole program. On a machine whose kernel switches page tables at every
// system call without tagging the TLB (page-table isolation without PCID, as
// in many virtual machines), each wake of the loop finds the TLB empty after
// its poll, its read and its send, and pays a page-table walk for every page
// it touches: the fewer pages, the cheaper the frame.
#ifndef MESHWAVE_HOTPATH_H
#define MESHWAVE_HOTPATH_H

#if defined(__GNUC__)
#define MW_PER_FRAME __attribute__((hot))
#else
#define MW_PER_FRAME
#endif

#endif
