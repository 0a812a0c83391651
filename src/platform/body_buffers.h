#pragma once
// The memory of large answer bodies, kept for the next large answer. A page of a megabyte
// written into fresh memory costs a page fault for every 4 KiB of it and an unmapping once it is
// freed, more than making the page itself; a body given back once written lends its memory to
// the next page instead. What is kept is bounded, and a new buffer is made only when none is
// kept, so the buffers never outnumber the large answers that were once under way together.

#include <cstddef>
#include <string>

namespace quorvo {

// Bodies whose memory is kept: at least this capacity, and at most this many of them.
inline constexpr std::size_t kKeptBodyFrom = 256 * 1024;
inline constexpr std::size_t kMostKeptBodies = 8;

// An empty text holding the memory of a body given back, or an empty text when none is kept.
// Safe to call from any thread.
[[nodiscard]] std::string takeBodyBuffer();

// Gives back the memory of a body that is no longer needed: kept when its capacity is at least
// kKeptBodyFrom and fewer than kMostKeptBodies are kept, freed otherwise; `body` is left empty
// either way. Safe to call from any thread.
void giveBackBody(std::string&& body);

}  // namespace quorvo
