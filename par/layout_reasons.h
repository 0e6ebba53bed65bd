// Why buildLayout keeps a block on the CPU: the reasons reportStaysOnCpu
// writes, in the order the checks run. Constants only.
#pragma once

#include <string_view>

namespace ot {

// While the header line is walked, at the token concerned.
inline constexpr std::string_view kReasonGlobalNotLocated =
    "it uses a global the block cannot locate";
inline constexpr std::string_view kReasonGlobalElementSize =
    "it uses a global whose elements have no size";
// Then, in order.
inline constexpr std::string_view kReasonNoHeader = "its GPU version has no header";
inline constexpr std::string_view kReasonRecordTooLarge =
    "its GPU version's argument record is larger than the block's";
inline constexpr std::string_view kReasonOutsideRecord =
    "its GPU version places a field outside the argument record";
// Each partial holds its reduction's value: a stride below the size (or
// negative) would make every reader of partialSets x stride bytes run past
// them.
inline constexpr std::string_view kReasonReductionStride =
    "it uses a reduction whose partials are shorter than its value";
inline constexpr std::string_view kReasonArrayElementSize =
    "it uses an array whose elements have no size";
inline constexpr std::string_view kReasonArrayNotDescribed =
    "it uses an array the block does not describe";
inline constexpr std::string_view kReasonArraySizeUnknown =
    "it uses an array whose size is not known";
inline constexpr std::string_view kReasonArrayTooShort =
    "it uses an array shorter than the elements the loop reaches";
inline constexpr std::string_view kReasonNotAsDescribed =
    "its GPU version does not match the block's description";
inline constexpr std::string_view kReasonArraysOverlap =
    "two of its arrays share memory on the device and one is written";
// Wherever a size, reach or launch figure does not fit in 64 bits.
inline constexpr std::string_view kReasonOverflow =
    "its GPU version's figures overflow";

}  // namespace ot
