// What makes a DeviceID fit to name a key file.
#ifndef QX_KEYBOX_DEVICE_ID_H_
#define QX_KEYBOX_DEVICE_ID_H_

#include <string>
#include <string_view>

namespace qx {

/// The refusal of a keybox that gives no DeviceID, or an empty one: its key
/// file would be the hidden out/.kdb, which every such keybox replaces.
inline constexpr char kNoDeviceId[] = "no device identifier";

/// Why id cannot be a keybox's identifier, or empty when it can. It names the
/// key file out/<id>.kdb and is quoted in message lines, so it must be
/// non-empty, fit the record's 32 bytes, hold no control character (it would
/// start a line of its own or act on the terminal: the first one is named by
/// its byte position, from 1, and its code point) and no '/'. The first rule
/// it breaks, in that order, gives the reason.
std::string deviceIdProblem(std::string_view id);

/// Why a keybox whose elements give the identifier first and then second
/// is refused, or empty when both are the same: a second, different value
/// would otherwise name a key file after neither.
std::string secondDeviceIdProblem(std::string_view first, std::string_view second);

}  // namespace qx

#endif  // QX_KEYBOX_DEVICE_ID_H_
