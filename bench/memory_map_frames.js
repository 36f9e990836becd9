// Injected by bench/memory_map_frames.sh into a copy of a built front-end,
// before the application's own scripts: it times every animation frame of
// the page and writes one line per run of frames to the console, which the
// desktop program copies to its standard output at TARNWICK_LOG=debug.
//
// A frame's script time is the time its requestAnimationFrame callbacks
// took; its interval is the time from the frame before (display frames the
// page let pass included: the painting of the page and the compositing of
// its layers happen between two callbacks). A run ends when no frame came
// for a second.
(() => {
  const raf = window.requestAnimationFrame.bind(window);
  const GAP_MS = 1000;
  let run = null;
  let frameT = null;
  let frameScript = 0;
  let endTimer = 0;
  const lowPower = () => document.querySelector('[data-testid="memory-map"]')?.getAttribute('data-low-power') === 'true';
  const q = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : 0);
  function closeFrame() {
    if (frameT === null) return;
    run.script.push(frameScript);
    if (run.lastT !== null) run.intervals.push(frameT - run.lastT);
    run.lastT = frameT;
    if (run.lowPowerAt < 0 && lowPower()) run.lowPowerAt = run.script.length;
    frameT = null;
    frameScript = 0;
  }
  function endRun() {
    endTimer = 0;
    closeFrame();
    const r = run;
    run = null;
    if (!r || r.script.length < 2) return;
    const n = r.script.length;
    const total = r.script.reduce((a, x) => a + x, 0);
    const iv = [...r.intervals].sort((a, b) => a - b);
    const mean = iv.reduce((a, x) => a + x, 0) / Math.max(1, iv.length);
    const over50 = r.intervals.filter((x) => x > 50).length;
    const over33 = r.intervals.filter((x) => x > 33.4).length;
    const dm = [...r.workerMs].sort((a, b) => a - b);
    const dl = [...r.workerMsLow].sort((a, b) => a - b);
    const wv = r.worker.slice(1).map((t, i) => t - r.worker[i]).sort((a, b) => a - b);
    const path = location.pathname + (document.querySelector('[data-testid="memory-map"]') ? ' map' : '');
    console.log(
      `bench-frames: ${path} frames ${n} secs ${((r.lastT - r.firstT) / 1000).toFixed(2)} ` +
        `script_ms ${(total / n).toFixed(2)} script_p90 ${q([...r.script].sort((a, b) => a - b), 0.9).toFixed(2)} ` +
        `interval_ms ${mean.toFixed(2)} interval_p50 ${q(iv, 0.5).toFixed(2)} interval_p90 ${q(iv, 0.9).toFixed(2)} ` +
        `interval_p95 ${q(iv, 0.95).toFixed(2)} over50 ${over50} over33 ${over33} lowpower_at ${r.lowPowerAt} ` +
        `worker_frames ${r.worker.length} worker_p50 ${q(wv, 0.5).toFixed(2)} worker_p95 ${q(wv, 0.95).toFixed(2)} worker_over33 ${wv.filter((x) => x > 33.4).length} ` +
        `draw_p50 ${q(dm, 0.5).toFixed(2)} draw_p95 ${q(dm, 0.95).toFixed(2)} draw_low_p50 ${q(dl, 0.5).toFixed(2)} draw_low_p95 ${q(dl, 0.95).toFixed(2)}`
    );
  }
  // The frames the map's drawing worker finished (its answers), while a run
  // of the page's frames lasts: where the worker draws, these are the
  // pictures shown, and their intervals the frame times the user sees; with
  // the time each took the worker to draw, before and in low-power mode.
  const RealWorker = window.Worker;
  if (RealWorker) {
    window.Worker = class extends RealWorker {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (e) => {
          if (run && e.data && e.data.drawn !== undefined) {
            run.worker.push(performance.now());
            if (e.data.ms > 0) (lowPower() ? run.workerMsLow : run.workerMs).push(e.data.ms);
          }
        });
      }
    };
  }
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      if (t !== frameT) {
        if (!run) run = { firstT: t, lastT: null, script: [], intervals: [], lowPowerAt: -1, worker: [], workerMs: [], workerMsLow: [] };
        else closeFrame();
        frameT = t;
      }
      const s = performance.now();
      try {
        cb(t);
      } finally {
        frameScript += performance.now() - s;
        clearTimeout(endTimer);
        endTimer = setTimeout(endRun, GAP_MS);
      }
    });
})();
