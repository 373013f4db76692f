// The calibration run: the mushroom bot program started with "--calibrate" beside whatever bot
// runs, and the status it writes for the page to poll.
#pragma once

#include <string_view>

#include "common/json.h"
#include "runtime/python.h"
#include "runtime/supervisor.h"

namespace velmora {

// The calibrator's key in the supervisor's tables. Internal keys never make a launch busy and are
// never listed as running; `close` still stops them.
inline constexpr std::string_view CALIBRATION_KEY = "__calibrate__";

class Calibration {
 public:
  Calibration(Supervisor& supervisor, PythonLocator& python);

  Json start_calibration();
  // Whatever object the calibrator last wrote; an empty object for anything else.
  Json calibration_status() const;

 private:
  Supervisor& supervisor_;
  PythonLocator& python_;
};

}  // namespace velmora
