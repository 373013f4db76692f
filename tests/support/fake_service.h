// The fake service (fixtures/fake_service.py) for a test: started as a child of the test, or,
// when the test runs under a runner that already started one (VELMORA_FAKE_SERVICE, as the
// Windows tests under Wine do), that one is used. Each scenario is a separate origin on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/transport.h"
#include "platform/process.h"

namespace velmora::test {

enum class Origin {
  // What this platform's transport trusts: HTTPS with the test CA handed over on Linux; plain
  // HTTP on Windows, where the test CA cannot be trusted without changing the machine.
  Trusted,
  // HTTPS with the test CA's certificate, for a transport that was not given the CA.
  Untrusted,
  Http,
};

class FakeService;

// One scenario: its own API_BASE on the service, its replies and its record of requests.
class Scenario {
 public:
  std::string base(Origin origin = Origin::Trusted) const;
  void update(const Json& scenario) const;
  // Every request that reached this scenario so far, in order (see fake_service.py).
  std::vector<Json> requests() const;
  const std::string& name() const { return name_; }

 private:
  friend class FakeService;
  Scenario(const FakeService* service, std::string name) : service_(service), name_(std::move(name)) {}
  const FakeService* service_;
  std::string name_;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  Scenario scenario(const Json& content);
  std::string origin(Origin origin) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The transport settings under which Origin::Trusted is trusted.
  net::TransportConfig trusted_config() const;

 private:
  friend class Scenario;
  std::filesystem::path temp_;
  std::shared_ptr<platform::Process> process_;
  std::string http_, https_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace velmora::test
