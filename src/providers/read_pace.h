#pragma once
// How soon a reader of a streamed response wants what has arrived: as it comes, or only in bulk.
// A reader that needs the body's items only once it ends (nobody watches them arrive) reads
// lazily: it is resumed when the body ends or fails, or when its unread bytes reach the limit at
// which the transfer pauses, not for every write, so a paced answer costs one wake-up, not one
// per write. The items it gets, and their order, are the same either way; only their batching
// differs.
namespace tolvane::providers {

enum class ReadPace {
  Eager,  // resumed by every write
  Lazy,   // resumed by the end, an error or a full buffer
};

}  // namespace tolvane::providers
