// The setup overlay's settle time-out: a model that does not settle within
// 12 s shows the notice with "Check again" and "Continue anyway".

export const SETTLE_TIMEOUT_MS = 12000;

export class SettleTracker {
  constructor(onTimeout) {
    this.onTimeout = onTimeout;
    this.timer = null;
    this.timedOut = false;
  }

  // Called with every model; returns whether the notice is due.
  track(settled) {
    if (settled) {
      this.stop();
      this.timedOut = false;
    } else if (this.timer === null && !this.timedOut) {
      this.start();
    }
    return this.timedOut;
  }

  restart() {
    this.stop();
    this.timedOut = false;
    this.start();
  }

  start() {
    this.timer = setTimeout(() => {
      this.timer = null;
      this.timedOut = true;
      this.onTimeout();
    }, SETTLE_TIMEOUT_MS);
  }

  stop() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
