#pragma once

#include <set>
#include <string>
#include <string_view>

// Code an agent changed and did not test before it finished. The accuracy detector looks at one
// cycle at a time and counts a write without a test run in the same cycle, even when the tests
// run a few events later; so a write is held back here until the agent ends its work (its final
// output, its completion or its failure) and reported only if no test ran after it.
namespace brask::observers::signals {

class UntestedCode {
 public:
  void wrote_code(std::string_view agent);
  void ran_tests(std::string_view agent);
  // The agent finished its work: true when it leaves code changes untested (once per change).
  bool finished(std::string_view agent);

 private:
  std::set<std::string, std::less<>> untested_;
};

}  // namespace brask::observers::signals
