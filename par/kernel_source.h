// A block's kernel source text: a CPU-only header, or a chain of GPU version
// sections (PTX text, SPIR-V binary, each plain or trips), and the walks over
// it. Pure functions of their arguments (and OT_PAR_VARIANT): any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ot {

// A kernel source text, or one section of it, as bytes with a length. SPIR-V
// words hold zero bytes, so nothing here stops at a NUL that is not a
// section's end, and nothing reads past the view's last byte. A section is a
// view from its first byte to the end of the whole text it lies in.
using SourceView = std::string_view;

// The 12 bytes that open a text holding only a CPU version.
inline constexpr std::string_view kCpuSourcePrefix = "// otrun cpu";

// False for an empty text and for a CPU-only text; true otherwise.
bool isGpuSource(SourceView text);

// The section's first line: up to its first "\n" or NUL, or the end of the
// view when neither comes.
std::string_view headerLine(SourceView section);

// The header line of the section holds " trips=".
bool headerHasTrips(SourceView section);

// The section after a SPIR-V section: N (the last " spirv=" of the header
// line) words after the padding that follows the section's NUL, when N >= 1,
// the words lie inside the view and the next section begins with "//".
std::optional<SourceView> nextSpirvSection(SourceView section);

// The N words of a SPIR-V section, or an empty span when the section is not
// one, its words do not lie inside the view, or they are not 4-byte aligned.
std::span<const uint32_t> spirvWords(SourceView section);

// The section of an API ("spirv" or "ptx") and variant: the wanted variant
// when the chain has it, else the first plain section of the API, else none.
// With fallback set, a PTX search may take an untagged section.
std::optional<SourceView> findSourceSection(SourceView text, std::string_view api, bool fallback,
                                            bool wantTrips);

// Whether a device runs the trips variant best: always for PTX; for SPIR-V
// when the device name contains "V3D" or "NVIDIA".
bool vendorPrefersTrips(std::string_view api, std::optional<std::string_view> device);

// OT_PAR_VARIANT "trips" or "plain" decides; anything else leaves it to
// vendorPrefersTrips.
bool useTripsVariant(std::string_view api, std::optional<std::string_view> device);

// findSourceSection with the variant that useTripsVariant chooses.
std::optional<SourceView> pickVariantSection(SourceView text, std::string_view api, bool fallback,
                                             std::optional<std::string_view> device);

// The byte after the first " pairs=" of the first line minus '0' (a byte
// that is no digit gives what it gives: below '0' a negative value), or -1
// when the first line has no such token or the text ends right after it.
int32_t pairsParity(SourceView text);

// Bytes of the text that belong to its chain: what a program sends to a
// daemon and hashes. Never more than the view holds.
uint32_t sourceTextLength(SourceView text);

}  // namespace ot
