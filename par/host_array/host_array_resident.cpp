/*
 * Gives the default bodies: copyBack reports no copy, noteCopiedBack does nothing, describe gives
 * a generic name, and every query answers that nothing is kept.
 */
#include "par/host_array/host_array_resident.h"

namespace ot {

bool ParResidentOwner::copyBack(int, void*, int64_t) { return false; }
void ParResidentOwner::noteCopiedBack(int, void*) {}
std::string ParResidentOwner::describe() const { return "<Object>"; }

bool isResident(const void*) { return false; }
ParResidentOwner* findResident(const void*, ParResidentOwner*, int*) { return nullptr; }
void forgetResident(const void*) {}
void fetchBackBlockArrays(const void*, const ParLayout&) {}

}  // namespace ot
