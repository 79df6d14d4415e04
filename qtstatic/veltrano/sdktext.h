#pragma once

#include <QString>
#include <QtGlobal>

// The cap on one text taken from the SDK: a product event's name or data, a run's context or result, a
// synchronous result. A text is measured on the SDK's own bytes, reading no further than one byte past the
// cap, before anything is converted: a larger one is never read whole, never held, and its length never
// reaches an int.
namespace SdkText {

// The largest text taken whole, in bytes of UTF-8. Chosen so that the bridge's peak memory for such a text,
// its log lines and its frame included, stays within 2.5 GiB whatever it holds: a text of control
// characters, which the log writes six units each, costs the most (2 GiB at this cap, bench/sdktext_bench).
constexpr qint64 DefaultMaxBytes = 96 * 1024 * 1024;

// Decodes the NUL-terminated UTF-8 text at p into qsText, a null pointer into a null string; false, with
// qsText unchanged, when the text is longer than nMaxBytes. Throws std::bad_alloc as QString does.
bool take(const char *p, qint64 nMaxBytes, QString &qsText);

} // namespace SdkText
