// Reals as the processor writes them in commands, logs and protocol lines: the shortest text
// that reads back to the same value, always with a fraction or an exponent.
#pragma once

#include <string>

namespace veilcore {

// 30.0, 29.97, 0.0001, 1e-05, 1e+16: fixed notation from 1e-4 up to below 1e16, exponent form
// (at least two exponent digits) outside. Non-finite values give "nan", "inf" and "-inf".
std::string format_real(double value);

// `value` in fixed notation with `decimals` decimals, rounded on its exact binary value with
// halves to the even neighbour (0.125 to 2 decimals is 0.12); "nan", "inf", "-inf" otherwise.
std::string format_fixed(double value, int decimals);

// `value` rounded to `digits` decimals, judged on its exact binary value with halves to the
// even neighbour (0.0625 to 3 decimals is 0.062); non-finite values come back unchanged.
double round_decimals(double value, int digits);

}  // namespace veilcore
