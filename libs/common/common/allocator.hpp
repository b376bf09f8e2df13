#pragma once
// The allocator's thresholds of the daemon's process, set first thing in main (the bench
// servers that stand for the daemon set the same, so that they measure what it does):
// - blocks of a megabyte and more are mapped on their own and given back to the system when
//   freed, instead of staying in the per-thread arenas (which would keep a flood's peak resident
//   for good); a fixed threshold also stops the allocator from raising it on its own;
// - an arena keeps up to a megabyte free at its top before it gives memory back (by default
//   128 KiB): a request that builds a few hundred kilobytes (a list of a few hundred rows and
//   its answer) otherwise gives them back and faults them in again, page by page, on the next
//   request, which on a virtual machine costs more than building them.
namespace hv {

void set_allocator_thresholds() noexcept;

}  // namespace hv
