/*
 * Splices script tags into served HTML and holds the script the first tag loads. In the page,
 * messages pass through one queue: send appends, and flush posts the whole queue as a JSON array,
 * but only while the event stream is open and no other post is in flight. Opening the stream puts
 * a hello message with the window's metrics at the head of that queue. In the other direction,
 * each stream message is a JSON value handed to eval in global scope. On the C++ side, inject_shim
 * gets its offset from insertion_point, which recognises tags through ieq_prefix.
 */
#include <veltranquist_bridge/gui/platform/native/page_shim.hpp>

#include <cctype>

namespace veltranquist_bridge::gui::platform::native {

namespace {

// Posts travel as one ordered batch at a time, and only once the event stream
// is open, so a reply can never be evaluated before the page can receive it.
constexpr std::string_view kShim = R"JS((function () {
  "use strict";
  if (window.__qjShim) return;
  var shim = (window.__qjShim = {});
  var queue = [];
  var sending = false;
  var open = false;
  var allowOnce = null;

  function flush() {
    if (!open || sending || queue.length === 0) return;
    sending = true;
    var batch = queue;
    queue = [];
    fetch("/__qj/post", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(batch),
      credentials: "same-origin",
    })
      .catch(function (err) {
        console.error("bridge post failed", err);
      })
      .finally(function () {
        sending = false;
        flush();
      });
  }
  function send(message) {
    queue.push(message);
    flush();
  }
  shim.send = send;

  window.ipc = {
    postMessage: function (text) {
      send({ kind: "ipc", text: String(text) });
    },
  };

  var dark = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  function metrics(kind) {
    return {
      kind: kind,
      width: window.innerWidth,
      height: window.innerHeight,
      x: window.screenX,
      y: window.screenY,
      scale: window.devicePixelRatio || 1,
      dark: dark ? dark.matches : false,
      screen: {
        x: window.screen.availLeft || 0,
        y: window.screen.availTop || 0,
        width: window.screen.width,
        height: window.screen.height,
      },
    };
  }

  var events = new EventSource("/__qj/events");
  events.onopen = function () {
    open = true;
    queue.unshift(metrics("hello"));
    flush();
  };
  events.onerror = function () {
    open = false;
  };
  events.onmessage = function (e) {
    var script;
    try {
      script = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    try {
      (0, eval)(script);
    } catch (err) {
      console.error("bridge script failed", err);
    }
  };

  var resizeTimer = null;
  window.addEventListener("resize", function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      send(metrics("resize"));
    }, 100);
  });
  var lastX = window.screenX;
  var lastY = window.screenY;
  setInterval(function () {
    if (window.screenX === lastX && window.screenY === lastY) return;
    lastX = window.screenX;
    lastY = window.screenY;
    send(metrics("moved"));
  }, 1000);
  window.addEventListener("focus", function () {
    send({ kind: "focus", focused: true });
  });
  window.addEventListener("blur", function () {
    send({ kind: "focus", focused: false });
  });
  if (dark && dark.addEventListener) {
    dark.addEventListener("change", function (e) {
      send({ kind: "theme", dark: e.matches });
    });
  }
  function watchScale() {
    if (!window.matchMedia) return;
    var query = window.matchMedia("(resolution: " + (window.devicePixelRatio || 1) + "dppx)");
    query.addEventListener(
      "change",
      function () {
        send(metrics("scale"));
        watchScale();
      },
      { once: true }
    );
  }
  watchScale();

  function absolute(url) {
    try {
      return new URL(String(url), location.href).href;
    } catch (err) {
      return null;
    }
  }
  function foreign(url) {
    try {
      return new URL(url).origin !== location.origin;
    } catch (err) {
      return true;
    }
  }
  function askNavigate(url) {
    fetch("/__qj/navigate", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ url: url }),
      credentials: "same-origin",
    })
      .then(function (r) {
        return r.ok ? r.json() : { allow: false };
      })
      .then(function (answer) {
        if (!answer.allow) return;
        allowOnce = url;
        location.href = url;
      })
      .catch(function (err) {
        console.error("bridge navigation check failed", err);
      });
  }
  shim.askNavigate = askNavigate;

  window.open = function (url) {
    var target = url === undefined || url === null || url === "" ? null : absolute(url);
    if (target) send({ kind: "new-window", url: target });
    return null;
  };
  function onClick(e) {
    if (e.defaultPrevented) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    var href = absolute(a.href);
    if (!href) return;
    var newWindow = a.target === "_blank" || e.button === 1 || e.ctrlKey || e.metaKey || e.shiftKey;
    if (newWindow) {
      e.preventDefault();
      send({ kind: "new-window", url: href });
      return;
    }
    if (!foreign(href)) return;
    e.preventDefault();
    askNavigate(href);
  }
  window.addEventListener("click", onClick);
  window.addEventListener("auxclick", onClick);
  if (window.navigation && window.navigation.addEventListener) {
    window.navigation.addEventListener("navigate", function (e) {
      var url = e.destination && e.destination.url;
      if (!url || !foreign(url)) return;
      if (allowOnce === url) {
        allowOnce = null;
        return;
      }
      if (!e.cancelable) return;
      e.preventDefault();
      askNavigate(url);
    });
  }
})();
)JS";

// Lowers only the text's side of the comparison, so `word` must already be in lower case: "<head"
// matches "<HEAD", while a word given as "<HEAD" would match nothing.
bool ieq_prefix(std::string_view text, std::size_t at, std::string_view word) {
  // A tail shorter than `word` is a mismatch; this also keeps text[at + i] in range below.
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // The cast matters for bytes above 0x7F, such as UTF-8 text: std::tolower is undefined for
    // negative values other than EOF, and char may be signed.
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// Just past the opening head tag ("<head>" or "<head ...>"); without one,
// just past a leading doctype (so the page keeps its standards mode); else 0.
std::size_t insertion_point(std::string_view html) {
  // Tries each '<' in turn. A failed candidate resumes one character later, so no tag start is
  // skipped.
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!ieq_prefix(html, at, "<head")) continue;
    // 5 is the length of "<head", so `next` is the character that has to end the tag name.
    const std::size_t next = at + 5;
    // Rejects longer names: "<header>" has 'e' here and the scan goes on, while "<head>" and
    // "<head lang=...>" pass. If the text ends right after "<head" the candidate passes too, and
    // the search for '>' then fails.
    if (next < html.size() && html[next] != '>' && !std::isspace(static_cast<unsigned char>(html[next]))) continue;
    // Starts at `next` itself, because in a bare "<head>" that is already the '>'. With the tag at
    // 0, next and close are both 5 and the result is 6.
    const std::size_t close = html.find('>', next);
    if (close != std::string_view::npos) return close + 1;
    // A head tag that never closes offers no place after it, so the doctype rule below decides.
    break;
  }
  // Whitespace before the doctype is stepped over, since the match needs the exact offset of its
  // '<'.
  std::size_t start = 0;
  while (start < html.size() && std::isspace(static_cast<unsigned char>(html[start]))) ++start;
  if (ieq_prefix(html, start, "<!doctype")) {
    // For "<!DOCTYPE html><p>" the '>' is at 14, so the tags go in at 15, in front of the
    // paragraph.
    const std::size_t close = html.find('>', start);
    if (close != std::string_view::npos) return close + 1;
  }
  // Everything else, empty input included, gets the tags in front of the whole text.
  return 0;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view shim_script() { return kShim; }

std::string inject_shim(std::string_view html, bool with_init) {
  // The shim's tag comes first. Neither tag has async or defer, so the browser runs them in
  // document order and the init script can already use window.ipc.
  std::string tags = "<script src=\"" + std::string(kShimPath) + "\"></script>";
  if (with_init) tags += "<script src=\"" + std::string(kInitPath) + "\"></script>";
  const std::size_t at = insertion_point(html);
  std::string out;
  // The exact final length, so the three appends below need no further allocation.
  out.reserve(html.size() + tags.size());
  // insertion_point returns at most html.size(), which both substr calls accept; at the very end
  // the second one is simply empty.
  out.append(html.substr(0, at)).append(tags).append(html.substr(at));
  return out;
}

}  // namespace veltranquist_bridge::gui::platform::native
