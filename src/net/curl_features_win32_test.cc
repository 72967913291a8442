// What the linked libcurl must be able to do for a proxy's sign-in on
// Windows: NTLM and Negotiate (SPNEGO) as the signed-in user, which only
// SSPI gives, and HTTPS to the proxy itself. scripts/build_win_deps.sh builds
// it so; a libcurl built without SSPI would fail only on a company network.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CurlFeaturesWin32, TheProxySignInsThisSystemOffersAreBuiltIn) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const int needed =
      CURL_VERSION_SSPI | CURL_VERSION_SPNEGO | CURL_VERSION_NTLM | CURL_VERSION_HTTPS_PROXY;
  std::string has;
  for (const char* const* f = info->feature_names; f && *f; ++f) has += std::string(" ") + *f;
  EXPECT_EQ(info->features & needed, needed)
      << "needs SSPI, SPNEGO, NTLM, HTTPS-proxy; libcurl " << info->version << " has:" << has;
}

}  // namespace
