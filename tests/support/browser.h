// Headless Chromium for page tests, driven over the DevTools protocol on a pair of pipes (no
// debugging port is opened): load a page and collect what went wrong on it (console errors and
// warnings, uncaught exceptions, failed loads, content security policy violations), run
// script in it, and take a screenshot. Pages must be served on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/testutil.h"

namespace wendrix::testing {

inline constexpr std::string_view kChromium = "/usr/bin/chromium";

// Whether Debian's chromium is installed (scripts/setup installs it).
bool HaveChromium();

class Browser {
 public:
  static Result<std::unique_ptr<Browser>> Start();
  ~Browser();  // Closes the browser and reaps it (killing its process group if it hangs).
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens the URL in a new tab and waits for its load event and its fonts. The result lists
  // every problem seen while loading, one text each; empty for a clean page.
  Result<std::vector<std::string>> Load(std::string_view url);

  // Evaluates the expression in the current tab (a promise is awaited) and returns its value
  // as JSON text.
  Result<std::string> Eval(std::string_view expression);

  // The problems seen since the last Load or Problems call (after Eval, for instance).
  Result<std::vector<std::string>> Problems();

  // Whether one of the problems is a load that Chromium dropped because the machine's network
  // changed (a docker test beside this one started or removed a container): no fault of the
  // page, whose load is to be made again.
  static bool NetworkChanged(const std::vector<std::string>& problems);

  // Clicks the element the CSS selector finds in the current tab and waits for the page the
  // click leads to (after any redirects) to load; its problems, as Load gives them.
  Result<std::vector<std::string>> Click(std::string_view selector);

  // A PNG screenshot of the current tab's viewport.
  Result<std::string> CapturePNG();

  // Gives the current tab a viewport of width x height CSS pixels at scale 1, as a window of
  // that size would; the page lays itself out again.
  Status SetViewport(int width, int height);

 private:
  Browser() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Loads the URL in a fresh headless browser with --screenshot and writes the PNG to path.
Status Screenshot(std::string_view url, const std::string& path, int width = 1280,
                  int height = 900);

// Loads plain_url (a plain-text page of the site under test), sets the session cookie there and
// waits for the browser's request of "/favicon.ico" that such a page causes, so that this miss
// is not laid to the next page loaded.
Status SetSessionCookie(Browser& b, std::string_view plain_url, const std::string& session_id);

}  // namespace wendrix::testing
