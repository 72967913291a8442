// What the linked libcurl must be able to do for a proxy's sign-in on
// Linux: Negotiate (SPNEGO) through GSS-API where the user has a Kerberos
// ticket, and HTTPS to the proxy itself. Debian's libcurl4-openssl-dev has
// all of it; a libcurl built otherwise would fail only on a company network.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CurlFeaturesPosix, TheProxySignInsThisSystemOffersAreBuiltIn) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const int needed = CURL_VERSION_GSSAPI | CURL_VERSION_SPNEGO | CURL_VERSION_HTTPS_PROXY;
  std::string has;
  for (const char* const* f = info->feature_names; f && *f; ++f) has += std::string(" ") + *f;
  EXPECT_EQ(info->features & needed, needed)
      << "needs GSS-API, SPNEGO, HTTPS-proxy; libcurl " << info->version << " has:" << has;
}

}  // namespace
