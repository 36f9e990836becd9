// While Flappy Quib is open its Alt strokes must not also fire the
// program's own modifier key: the key is turned off at the first opening
// and put back as it was at each close. The calls run one after another,
// so a quick open and close cannot put back a state read too late.

export function createGameKey(call) {
  let taken = false;
  let was = true;
  let chain = Promise.resolve();
  const then = (fn) => (chain = chain.then(fn, fn));

  return {
    /** The game opens: remember the key's state and turn it off, unless the game has already. */
    take() {
      if (taken) return chain;
      taken = true;
      return then(async () => {
        try {
          was = (await call('get_tarnwick_modifier_enabled', {})) !== false;
        } catch {
          was = true;
        }
        await call('set_tarnwick_modifier_enabled', { enabled: false }).catch(() => {});
      });
    },
    /** The game closes: the key as it was before the game took it. */
    giveBack() {
      if (!taken) return chain;
      taken = false;
      return then(() => call('set_tarnwick_modifier_enabled', { enabled: was }).catch(() => {}));
    },
    get taken() {
      return taken;
    }
  };
}
