/*
 * Reads a command argument by TimeRange's record description and returns the reader's result as
 * is.
 */
#include "domain/time_range.hpp"

namespace domain::time_range {

error::Result<TimeRange> from_command_arg(const json::record::Value& arg) {
  return json::record::from_value<TimeRange>(arg);
}

}  // namespace domain::time_range
