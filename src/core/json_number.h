#pragma once
// How doubles are spelled. Both use the shortest digits that read back to the same double.
//   format_double_json(1e21) == "1e21", (100.0) == "100.0", (0.001) == "0.001", (-0.0) == "-0.0";
//   non-finite values have no JSON form and come out as "null".
//   format_double_display(1e21) == "1000000000000000000000.0": positional, never an exponent, as
//   the reader's messages show a refused number ("floating point `180.0`").
#include <string>

namespace brivel::json {

std::string format_double_json(double d);
std::string format_double_display(double d);

}  // namespace brivel::json
