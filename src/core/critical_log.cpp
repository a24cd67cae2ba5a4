// Interim implementation; the full record layout replaces it.
#include "core/critical_log.h"

namespace kestrune::critical_log {

void write(const std::string&, const Json&, const std::string&) {}
void exception(const std::string&, const std::exception&, const Json&) {}

}  // namespace kestrune::critical_log
