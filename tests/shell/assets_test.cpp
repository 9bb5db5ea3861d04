/*
 * Holds the files embedded in the program against the build folder they came from. `built_files`
 * reads that folder into a map keyed by request path, and the tests look the same paths up through
 * `find_asset` and compare bytes, type and listing order. The other tests need no folder: they
 * check the entry page's references, the script hashes, how request paths resolve, and that
 * parallel lookups return the same memory.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

namespace quilltap::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  // Binary mode keeps line endings as they are on disk, which a byte-exact comparison needs. A
  // file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The build folder the table was made from.
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  const fs::path root = QUILLTAP_UI_DIST_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // The key has the form of a request path: `<root>/assets/a.js` becomes `/assets/a.js`, with
      // forward slashes on every platform.
      files["/" + entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters. `EVP_EncodeBlock` also
  // writes a closing NUL, so the buffer must be larger than the text; its return value leaves the
  // NUL out, and the resize trims to it.
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size))));
  // The single quotes belong to the form in which a Content-Security-Policy names a hash, so they
  // are part of the compared text.
  return "'sha256-" + base64 + "'";
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteExactWithItsType) {
  const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  const auto files = built_files();
  // Without this check an empty build folder would give the loop below nothing to compare.
  ASSERT_TRUE(files.count("/index.html"));
  std::vector<std::string_view> expected_paths;
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    // The views point at the map's own keys, which stay in place while `files` lives. The map
    // iterates in sorted order, so the final comparison demands the same order from
    // `asset_paths()` and also catches an embedded path that the build doesn't have.
    expected_paths.push_back(path);
    const auto asset = find_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, path);
    EXPECT_TRUE(asset->bytes == bytes) << "served bytes differ from the build";
    // A file with an extension outside the table still has its path and bytes checked, but not its
    // type.
    const auto type = types.find(fs::path(path).extension().string());
    if (type != types.end()) {
      EXPECT_EQ(asset->content_type, type->second);
    }
  }
  EXPECT_EQ(asset_paths(), expected_paths);
}

TEST(EmbeddedAssets, EntryPageNamesOnlyEmbeddedFilesAndHasNoInlineScript) {
  const auto index = find_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  // `sregex_iterator` walks a `std::string` and its matches point into it, so the page is copied
  // into one that outlives the loop.
  const std::string html(index->bytes);
  // Captures root-relative references only: `href="/favicon.svg"` yields `/favicon.svg`, while an
  // address that starts with a scheme doesn't match and isn't counted.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  int references = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    ++references;
    EXPECT_TRUE(find_asset((*it)[1].str()).has_value()) << (*it)[1].str();
  }
  EXPECT_GE(references, 3);  // the favicon, the script module, the stylesheet
  // The policy allows scripts from our own origin only.
  const std::regex inline_script(R"re(<script(?![^>]*\bsrc=)[^>]*>)re");
  // The lookahead rejects a tag that has `src=` before its closing bracket, so `<script
  // type="module" src="/a.js">` is no match and a bare `<script>` is.
  EXPECT_FALSE(std::regex_search(html, inline_script));
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfTheServedScripts) {
  std::vector<std::string> expected;
  for (const std::string_view path : asset_paths()) {
    const auto asset = find_asset(path);
    ASSERT_TRUE(asset.has_value());
    // Comparing only the start of the type leaves out the charset that follows it.
    if (asset->content_type.starts_with("text/javascript")) {
      expected.push_back(sha256_source(asset->bytes));
    }
  }
  EXPECT_FALSE(expected.empty());
  // The comparison includes order: one hash for each script, in the order of `asset_paths()`.
  EXPECT_EQ(script_hashes(), expected);
}

TEST(EmbeddedAssets, RequestPathsResolveOrAreRefused) {
  const struct {
    const char* request;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/", "/index.html"},
      {"/?x=1", "/index.html"},
      {"/#token=abc", "/index.html"},
      {"/index.html?v=2#f", "/index.html"},
      {"/favicon.svg", "/favicon.svg"},
      {"", nullptr},
      {"index.html", nullptr},
      {"/nope", nullptr},
      {"/assets/", nullptr},
      {"/../index.html", nullptr},
      {"/INDEX.HTML", nullptr},
      {"//index.html", nullptr},
  };
  // A query or fragment plays no part in the lookup, so `/?x=1` resolves like `/`. The rest must
  // match exactly: case, doubled slashes and `..` are not normalised into a known path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto asset = find_asset(c.request);
    if (c.path == nullptr) {
      EXPECT_FALSE(asset.has_value());
    } else {
      ASSERT_TRUE(asset.has_value());
      EXPECT_EQ(asset->path, c.path);
    }
  }
}

TEST(EmbeddedAssets, FirstRequestsFromManyThreadsShareOneDecodedCopy) {
  const std::string_view path = asset_paths().back();
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element, so the vector needs no lock, and the joins come before the first read.
    threads.emplace_back([&, i] {
      const auto asset = find_asset(path);
      seen[i] = asset ? asset->bytes.data() : nullptr;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Eight failed lookups would also be equal to each other, so null has to be ruled out first.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const char* p) { return p == seen[0]; }));
}

}  // namespace
}  // namespace quilltap::shell
