// Host arrays kept on a GPU: the owner interface the CUDA memory layer
// derives from, and the queries on kept arrays. Nothing in this system keeps
// a host array on a GPU, so the queries answer "not kept" and the owner's
// operations are never called. No state, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ot {

struct ParLayout;

// An owner of host arrays kept on a GPU.
class ParResidentOwner {
 public:
  virtual ~ParResidentOwner() = default;
  // Copies the slot's device copy back into the host array; false when it
  // did not.
  virtual bool copyBack(int slot, void* hostArray, int64_t bytes);
  virtual void noteCopiedBack(int slot, void* hostArray);
  virtual std::string describe() const;
};

bool isResident(const void* array);                                       // false
ParResidentOwner* findResident(const void* array, ParResidentOwner* owner,
                               int* slot);                                // nullptr
void forgetResident(const void* array);                                   // nothing
void fetchBackBlockArrays(const void* argumentRecord, const ParLayout& layout);  // nothing

}  // namespace ot
