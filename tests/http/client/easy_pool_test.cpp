#include "http/client/easy_pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilltap::http::client_detail {
namespace {

TEST(EasyPool, GivesBackAResetHandleBeforeMakingANewOne) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  EasyPool pool;
  CURL* first = pool.take();
  ASSERT_NE(first, nullptr);
  curl_easy_setopt(first, CURLOPT_URL, "http://127.0.0.1:1/");
  pool.give(first);
  CURL* again = pool.take();
  EXPECT_EQ(again, first);
  // The reset cleared the options: the handle has no URL to go to.
  char* url = nullptr;
  curl_easy_getinfo(again, CURLINFO_EFFECTIVE_URL, &url);
  EXPECT_TRUE(url == nullptr || std::string(url).empty());
  CURL* other = pool.take();
  EXPECT_NE(other, again);
  pool.give(again);
  pool.give(other);
}

}  // namespace
}  // namespace quilltap::http::client_detail
