// The desktop's own right-click menu, asked for by the page: one at a time,
// with the program told while it is open so that the panel stays as it is.

/** `call`/`tell` reach the program. */
export function createNativeMenu({ call, tell }) {
  let open = false;
  return {
    get open() {
      return open;
    },
    /**
     * Shows `items` ({id, text}); null while another menu is open, else
     * `{ shown, choice }`: shown is false where there is no desktop menu,
     * choice the id chosen (null for none).
     */
    async ask(items) {
      if (open) return null;
      open = true;
      let choice = null;
      let shown = true;
      await call('setMenuOpen', { open: true }).catch(() => {});
      try {
        choice = (await call('nativeMenu', { items })) ?? null;
      } catch {
        shown = false;
      } finally {
        open = false;
        tell('setMenuOpen', { open: false });
      }
      return { shown, choice };
    }
  };
}
