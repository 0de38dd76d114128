// Base class of every page component: batched repaints patched in by the
// reconciler, delegated actions, and subscriptions torn down on disconnection.
import { subscribe } from "/assets/js/bridge.js";
import { isReady } from "/assets/js/i18n.js";
import { subscribeSnapshot } from "/assets/js/services/state-store.js";
import { markRendered, patchChildren } from "/assets/js/components/reconcile.js";

const NATIVE_ACTIVATION = new Set(["BUTTON", "A", "SUMMARY", "INPUT"]);

export class QjElement extends HTMLElement {
  constructor() {
    super();
    this.__unsubs = [];
    this.__renderScheduled = false;
    this.__dirty = false;
    this.__connected = false;
    this.__everRendered = false;
    this.__actionsBound = false;
    this.__actions = new Map();
    this.__i18nListener = null;
    // A property set before the element was upgraded shadows the reactive
    // accessor; move it into the slot.
    for (const name of this.constructor.prototype.__reactiveNames || []) {
      if (Object.prototype.hasOwnProperty.call(this, name)) {
        const value = this[name];
        delete this[name];
        this[`__${name}`] = value;
      }
    }
  }

  connectedCallback() {
    this.__connected = true;
    if (this.onConnect) this.onConnect();
    this.__render();
    this.__bindActions();
    if (!isReady() && !this.__i18nListener) {
      this.__i18nListener = () => {
        this.__i18nListener = null;
        this.invalidate();
      };
      window.addEventListener("qj-i18n-ready", this.__i18nListener, { once: true });
    }
  }

  disconnectedCallback() {
    this.__connected = false;
    const unsubs = this.__unsubs;
    this.__unsubs = [];
    for (const unsub of unsubs) {
      try {
        unsub();
      } catch (err) {
        console.error("QjElement teardown", err);
      }
    }
    if (this.__i18nListener) {
      window.removeEventListener("qj-i18n-ready", this.__i18nListener);
      this.__i18nListener = null;
    }
    if (this.onDisconnect) this.onDisconnect();
  }

  bridgeSubscribe(channel, callback) {
    const unsub = subscribe(channel, callback);
    this.__unsubs.push(unsub);
    return unsub;
  }

  useSnapshot(callback) {
    const unsub = subscribeSnapshot(callback);
    this.__unsubs.push(unsub);
    return unsub;
  }

  invalidate() {
    this.__dirty = true;
    if (this.__renderScheduled || !this.__connected) return;
    this.__renderScheduled = true;
    queueMicrotask(() => {
      this.__renderScheduled = false;
      // A render that ran in between (the first one on connection) already
      // painted this state.
      if (this.__connected && this.__dirty) this.__render();
    });
  }

  registerAction(name, handler) {
    this.__actions.set(name, handler);
  }

  __render() {
    this.__dirty = false;
    const markup = this.render ? this.render() : undefined;
    if (typeof markup === "string") {
      if (!this.__everRendered) {
        this.innerHTML = markup;
        markRendered(this);
        this.__everRendered = true;
      } else {
        patchChildren(this, markup);
      }
    }
    if (this.afterRender) this.afterRender();
  }

  __dispatch(attribute, prefix, event) {
    const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
    if (!start) return false;
    const trigger = start.closest(`[${attribute}]`);
    if (!trigger || !this.contains(trigger)) return false;
    const handler = this.__actions.get(prefix + trigger.getAttribute(attribute));
    if (!handler) return false;
    handler(trigger, event);
    return true;
  }

  __bindActions() {
    if (this.__actionsBound) return;
    this.__actionsBound = true;
    this.addEventListener("click", (event) => this.__dispatch("data-action", "", event));
    this.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      const start = event.target instanceof Element ? event.target : null;
      const trigger = start && start.closest("[data-action]");
      if (!trigger || !this.contains(trigger) || NATIVE_ACTIVATION.has(trigger.tagName)) return;
      const handler = this.__actions.get(trigger.getAttribute("data-action"));
      if (!handler) return;
      event.preventDefault();
      handler(trigger, event);
    });
    this.addEventListener("input", (event) => this.__dispatch("data-input", "input:", event));
    this.addEventListener("change", (event) => this.__dispatch("data-change", "change:", event));
  }
}

// Properties whose assignment repaints the element (strict identity: replace an
// object to repaint, do not mutate it).
export function reactive(proto, names) {
  proto.__reactiveNames = [...(proto.__reactiveNames || []), ...names];
  for (const name of names) {
    const slot = `__${name}`;
    Object.defineProperty(proto, name, {
      configurable: true,
      enumerable: true,
      get() {
        return this[slot];
      },
      set(value) {
        if (this[slot] === value) return;
        this[slot] = value;
        this.invalidate();
      },
    });
  }
}

// Defines an element once (a module loaded twice must not throw).
export function defineElement(name, cls) {
  if (!customElements.get(name)) customElements.define(name, cls);
}
