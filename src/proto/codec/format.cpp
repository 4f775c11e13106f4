/*
 * Turns floats, integers and raw bytes into text appended to a caller's string. A float goes
 * through shortest_digits, which takes std::to_chars' shortest scientific output apart into
 * significant digits and a decimal exponent. append_float then prints those digits plain or in
 * exponent form, depending on a magnitude range. The debug and JSON entry points differ only in
 * that range and in how NaN and infinities are spelled. Sign and zero are handled before any
 * digits are made, so the digit helpers only ever see finite, non-zero magnitudes.
 */
#include "proto/codec/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qz::proto {
namespace {

// The shortest round-trip digits of a finite, non-zero |value| and the decimal exponent of the
// first digit: value = 0.d1d2... * 10^(exp + 1).
struct Digits {
  char digits[16];
  int count;
  int exp;
};

Digits shortest_digits(float magnitude) {
  char buf[32];
  // For 1234.5f the output is "1.2345e+03": the loop below collects the digits "12345" and the
  // exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  Digits d{};
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // "e+16" / "e-05"; to_chars writes no terminator, so the exponent is read within its output.
  const char* e = p + 1;
  // std::from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
  if (e < res.ptr && *e == '+') ++e;
  std::from_chars(e, res.ptr, d.exp);
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

void append_plain(std::string& out, const Digits& d) {
  if (d.exp >= 0) {
    const int int_digits = d.exp + 1;
    // With exp 2 and the single digit "1" (100.0f), the integer part is padded with zeros to "100"
    // and the else branch adds ".0", giving "100.0".
    for (int i = 0; i < int_digits; ++i) out += i < d.count ? d.digits[i] : '0';
    out += '.';
    if (d.count > int_digits) {
      out.append(d.digits + int_digits, static_cast<std::size_t>(d.count - int_digits));
    } else {
      out += '0';
    }
  } else {
    out += "0.";
    // The point is followed by -exp-1 leading zeros: 0.00015f has exp -4, giving "0.000" and then
    // the digits "15".
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  }
}

void append_exponent(std::string& out, const Digits& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  append_decimal(out, static_cast<std::int64_t>(d.exp));
}

void append_float(std::string& out, float value, float plain_min, float plain_max) {
  if (std::signbit(value)) out += '-';
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(magnitude);
  if (magnitude >= plain_min && magnitude < plain_max) {
    append_plain(out, d);
  } else {
    append_exponent(out, d);
  }
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // The output is sized up front at four characters per started group of three bytes. For example,
  // 4 input bytes take 8 characters, and the last group ends in "==".
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

void append_float_debug(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_float(out, value, 1e-4f, 1e16f);
  }
}

void append_float_json(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
  } else {
    append_float(out, value, 1e-6f, 1e13f);
  }
}

void append_decimal(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_decimal(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace qz::proto
