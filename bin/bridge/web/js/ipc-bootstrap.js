// The page bus: replies and pushes from the native side land here. Injected
// before any page script and loaded again by the index page; the second load
// keeps the first bus (and its pending calls).
(function () {
  "use strict";
  if (window.__bridge && window.__bridge.__installed) return;

  function mintMount() {
    var c = window.crypto;
    if (c && typeof c.getRandomValues === "function") {
      var words = c.getRandomValues(new Uint32Array(2));
      // 21 + 32 bits stay below 2^53, so the number survives JSON exactly.
      var mount = (words[0] & 0x1fffff) * 4294967296 + words[1];
      return mount === 0 ? 1 : mount;
    }
    return Date.now();
  }

  var bus = {
    __installed: true,
    mount: mintMount(),
    pending: new Map(),
    subs: new Map(),
    reply: function (mount, id, payload) {
      if (mount !== bus.mount) return;
      var call = bus.pending.get(id);
      if (!call) return;
      bus.pending.delete(id);
      if (payload && payload.ok === true) {
        call.resolve(payload.value);
      } else {
        call.reject(
          (payload && payload.error) || { scope: "internal", code: "internal", message: "no payload" }
        );
      }
    },
    emit: function (channel, payload) {
      var set = bus.subs.get(channel);
      if (!set) return;
      Array.from(set).forEach(function (fn) {
        try {
          fn(payload);
        } catch (err) {
          console.error("bridge subscriber threw", channel, err);
        }
      });
    },
  };
  window.__bridge = bus;
})();
