// Linux keeps neither: its system proxy comes from the proxy variables
// (which tests set with test_set_env) and its system roots from OpenSSL's
// default paths (which scripts/test_proxy.sh --system-roots fills).
#include "platform/test_system_network.h"

namespace {

const std::string kMissing =
    "not on this system: Linux takes its system proxy from the proxy variables (through "
    "libproxy) and its system roots from OpenSSL's default paths";

}  // namespace

std::optional<std::string> system_settings_missing() { return kMissing; }

struct ScopedInternetOptions::Key {};
struct ScopedStoreCertificate::Placed {};

ScopedInternetOptions::ScopedInternetOptions() : problem_(kMissing) {}

ScopedInternetOptions::~ScopedInternetOptions() = default;

bool ScopedInternetOptions::write(const InternetOptions&) { return false; }

ScopedStoreCertificate::ScopedStoreCertificate(const std::string&, const std::string&)
    : problem_(kMissing) {}

ScopedStoreCertificate::~ScopedStoreCertificate() = default;
