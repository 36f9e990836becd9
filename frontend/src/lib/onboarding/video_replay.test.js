import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { createVideoScript } from './video_replay.js';

const feed = { app: 'chromium', url: 'https://www.linkedin.com/feed/', role: 'Document', window_title: 'Feed | LinkedIn' };
const postBox = { ...feed, role: 'TextArea', axidentifier: 'share-box', aria_label: 'Text editor for creating content', is_editor: true };
const landedInPost = { ...postBox, input_chars: 24 };
const messageBox = {
  ...feed,
  url: 'https://www.linkedin.com/messaging/thread/7/',
  role: 'TextArea',
  axidentifier: 'msg-form',
  aria_label: 'Write a message…',
  is_editor: true
};

function host() {
  // parts: the part each clip began under, as [clips played, part].
  const h = { focused: {}, clips: [], steps: [], welcome: [], calls: [], parts: [] };
  h.script = createVideoScript({
    call: async (cmd, args) => {
      h.calls.push(args === undefined ? cmd : [cmd, args]);
      return cmd === 'tutorial_focused_snapshot' ? h.focused : null;
    },
    clip: (n) => h.clips.push(n),
    welcome: (on) => h.welcome.push(on),
    step: (name) => h.steps.push(name),
    wait: (ms) => new Promise((r) => setTimeout(r, ms)),
    now: () => Date.now(),
    reached: (part) => h.parts.push([h.clips.length, part])
  });
  return h;
}

const run = (ms) => vi.advanceTimersByTimeAsync(ms);
// Moves the clock on in small steps until the clips played are `n`, at most `ms`.
async function clipsReach(h, n, ms = 20000) {
  for (let t = 0; t < ms && h.clips.length < n; t += 50) await run(50);
  return h.clips.length;
}

describe('the video tutorial script', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('follows the user from LinkedIn to its post box, a rewrite and an edit, then to a conversation', async () => {
    const h = host();
    // A rewrite from before the tutorial does not count for its first step.
    h.script.rewriteLanded(landedInPost);
    await run(1);
    const done = h.script.run();
    await run(90 + 700 + 350 + 450 + 10);
    expect(h.welcome).toEqual([true]);
    expect(h.calls.slice(0, 4)).toEqual([
      'welcome_cinematic_appear',
      ['welcome_cinematic_slide_corner', { durationS: 2.2 }],
      'welcome_cinematic_end',
      ['tutorial_set_active', { active: true }]
    ]);
    expect(h.clips).toEqual([1]);
    await run(3000);
    expect(h.clips).toEqual([1]);

    h.focused = feed;
    await run(600);
    expect(h.clips).toEqual([1, 2]);
    // The post box must stay focused for two polls.
    h.focused = postBox;
    await run(10);
    expect(h.clips).toEqual([1, 2]);
    await run(1000);
    expect(h.clips).toEqual([1, 2, 3]);
    await run(5000);
    expect(h.clips).toEqual([1, 2, 3]); // the old rewrite did not count
    h.script.rewriteStarted(postBox);
    h.script.rewriteLanded(landedInPost);
    expect(await clipsReach(h, 4, 1100)).toBe(4);
    // The edit is waited for from 2.5 s after clip 4 on.
    await run(2600);
    h.script.rewriteLanded(landedInPost);
    expect(await clipsReach(h, 5, 1100)).toBe(5);
    await run(1500 + 600);

    // Back in the same post box: not a conversation.
    h.focused = { ...postBox, value: 'My post' };
    await run(5000);
    expect(h.clips).toEqual([1, 2, 3, 4, 5]);
    // The message box without leaving the post's page first: a LinkedIn
    // field other than the post, but the user never left it.
    h.focused = { ...messageBox, url: 'https://www.linkedin.com/feed/' };
    await run(3000);
    expect(h.clips).toEqual([1, 2, 3, 4, 5]);
    // Away to another LinkedIn page, then its message box.
    h.focused = { ...feed, url: 'https://www.linkedin.com/in/someone/' };
    await run(600);
    h.focused = { ...messageBox, url: 'https://www.linkedin.com/in/someone/' };
    expect(await clipsReach(h, 6, 1100)).toBe(6);
    // Any rewrite after that, and clip 7 plays; the end of clip 7 ends it.
    h.script.rewriteLanded({ app: 'chromium' });
    expect(await clipsReach(h, 7, 3600)).toBe(7);
    h.script.videoEnded(6);
    h.script.videoEnded(7);
    expect(await done).toBe(true);
    expect(h.steps).toEqual([
      'tutorial_start',
      'tutorial_linkedin_open',
      'tutorial_linkedin_reached',
      'tutorial_linkedin_post_focused',
      'tutorial_linkedin_option_pressed',
      'tutorial_linkedin_waiting_edit',
      'tutorial_linkedin_edit_landed',
      'tutorial_messaging_intro',
      'tutorial_messaging_reached',
      'tutorial_messaging_rewrite_landed'
    ]);
    // Its parts: the welcome before any clip, LinkedIn from clip 1, the
    // conversation after clip 5, the outro once clip 7 plays.
    expect(h.parts).toEqual([[0, 'tutorial-intro'], [1, 'tutorial-linkedin'], [5, 'tutorial-messaging'], [7, 'tutorial-outro']]);
  });

  it('a messenger conversation counts at once; a closed replay plays no further clip', async () => {
    const h = host();
    const done = h.script.run();
    h.focused = postBox;
    expect(await clipsReach(h, 3)).toBe(3);
    h.script.rewriteLanded(landedInPost);
    expect(await clipsReach(h, 4)).toBe(4);
    await run(2600);
    h.script.rewriteLanded(landedInPost);
    expect(await clipsReach(h, 5)).toBe(5);
    h.focused = { app: 'firefox', window_title: 'general - Acme - Slack', role: 'TextArea', is_editor: true };
    expect(await clipsReach(h, 6, 1500 + 1100)).toBe(6);
    expect(h.script.close()).toBe(true);
    expect(h.script.close()).toBe(false);
    h.script.rewriteLanded({});
    await run(10000);
    expect(h.clips).toEqual([1, 2, 3, 4, 5, 6]);
    expect(await done).toBe(false);
    // Closed in the conversation: it never reached the outro.
    expect(h.parts.map(([, p]) => p)).toEqual(['tutorial-intro', 'tutorial-linkedin', 'tutorial-messaging']);
  });

  it('a failing snapshot keeps the wait going', async () => {
    const h = host();
    let failing = true;
    const script = createVideoScript({
      call: async (cmd) => {
        if (cmd !== 'tutorial_focused_snapshot') return null;
        if (failing) throw new Error('daemon down');
        return feed;
      },
      clip: (n) => h.clips.push(n),
      welcome: () => {},
      step: () => {},
      wait: (ms) => new Promise((r) => setTimeout(r, ms))
    });
    script.run();
    await run(5000);
    expect(h.clips).toEqual([1]);
    failing = false;
    await run(600);
    expect(h.clips).toEqual([1, 2]);
    script.close();
  });
});
