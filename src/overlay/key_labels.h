// What the overlays need from the mode settings: the labels of a mode's keys and the hint shown
// after a launch. Each call reads the current settings; calls come from several bridge threads at
// once.
#pragma once

#include <string>

namespace velmora::overlay {

class KeyLabels {
 public:
  virtual ~KeyLabels() = default;
  virtual std::string start_key_label(const std::string& mode) = 0;
  virtual std::string stop_key_label(const std::string& mode) = 0;
  virtual std::string manual_key_label(const std::string& mode) = 0;
  virtual std::string next_step_hint(const std::string& mode) = 0;
};

}  // namespace velmora::overlay
