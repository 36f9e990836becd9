// The onboarding welcome is played as it arrives: its thread opens with the
// first beat, each further one follows 1.2 s later, until another thread is
// opened. A message sent meanwhile first shows the rest, so the thread keeps
// every beat above the user's words.

/**
 * `open(thread)` opens the welcome's thread; `currentId()` is the id of the
 * thread open now; `sending()` says whether a reply is under way;
 * `show(messages)` shows the thread's messages so far.
 */
export function createWelcomePlay({
  open,
  currentId,
  sending,
  show,
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t)
}) {
  let welcomePlay = null;
  function stop(showRest) {
    const play = welcomePlay;
    if (!play) return;
    welcomePlay = null;
    cancel(play.timer);
    if (showRest && currentId() === play.id && !sending()) show(play.beats);
  }
  function start(t) {
    stop(false);
    open(t);
    const play = { id: t.id, beats: t.messages, n: 1, timer: null };
    welcomePlay = play;
    show(play.beats.slice(0, 1));
    const next = () => {
      if (welcomePlay !== play) return;
      if (currentId() !== play.id) return stop(false);
      play.n += 1;
      show(play.beats.slice(0, play.n));
      if (play.n < play.beats.length) play.timer = later(next, 1200);
      else welcomePlay = null;
    };
    if (play.beats.length > 1) play.timer = later(next, 1200);
    else welcomePlay = null;
  }
  return { start, stop };
}
