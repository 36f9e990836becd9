// The narration of the onboarding's seven tutorial clips: per clip its cues
// (seconds into the clip) and, for some, the line held on screen once the
// clip has ended. The clips themselves are made from this table
// (tools/tutorial-clips.js), so what is said and what is captioned agree.
// Two cues name the tarnwick key; `narration` fills them in.

export const CLIP_COUNT = 7;

/** Where a clip is served from. */
export function clipUrl(clip) {
  return `/onboarding/${clip}onboarding.mp4`;
}

const KEY = '\u0000key\u0000';

const CUES = Object.freeze({
  1: [
    [0.2, 4.02, 'Hey, welcome to Tarnwick. Really glad to have you here.'],
    [4.02, 6.44, 'Tarnwick is an AI that lives on your screen'],
    [6.44, 7.6, 'and learns how you work'],
    [7.6, 10.55, 'and helps you write, summarize and answer things'],
    [10.55, 12.29, 'across all your apps on your computer.'],
    [12.29, 15.22, "And now I'll show you what it can do."],
    [15.22, 17.55, "Are you ready? Okay, let's go."],
    [17.55, 999, "First, go open up LinkedIn. I'll wait here."]
  ],
  2: [
    [0.1, 3.55, 'Now I want you to open a "write a new post" window,'],
    [3.55, 5.8, 'usually at the top of the LinkedIn page.'],
    [5.8, 999, "I'll wait right here."]
  ],
  3: [
    [0.1, 2.12, "You're doing great so far."],
    [2.12, 4.95, 'Now, write something you would want to write a post about.'],
    [4.95, 7.11, "Don't worry, I'm not going to post it for you."],
    [7.11, 9.56, 'It could be something like "write a post about my life"'],
    [9.56, 12.29, 'or "write a post about Tarnwick", whatever.'],
    [12.29, 13.52, "And then, after you've done that,"],
    [13.52, 15.39, 'at the end of your sentence,'],
    [15.39, 17.77, `press the ${KEY} key on your keyboard`],
    [17.77, 999, 'and watch Tarnwick write it for you.']
  ],
  4: [
    [0.2, 1.73, "Great, you've made it."],
    [1.73, 4.27, "And now, let's say you want to tweak this a little bit."],
    [4.27, 5.61, 'Tarnwick can help you with that.'],
    [5.61, 8.49, 'So scroll down a little bit, click to the end of the post,'],
    [8.49, 10.86, 'and write something you would like to change.'],
    [10.86, 13.81, 'Like "make it much shorter and all uppercases",'],
    [13.81, 15.13, 'or something like that.'],
    [15.13, 999, `Then just press ${KEY} again. I'll wait here.`]
  ],
  5: [
    [0.1, 3.45, 'Amazing. It changed the post according to your preference'],
    [3.45, 5.76, 'and will learn from it going forward.'],
    [5.76, 8.1, 'And now I want to show you a last thing.'],
    [8.1, 10.17, "So let's try messaging someone."],
    [10.17, 12.19, 'I want you to open up a conversation,'],
    // This desktop's messengers in place of the other systems' own.
    [12.19, 15.45, 'a Slack chat, Telegram, LinkedIn DMs, anywhere,'],
    [15.45, 999, 'and click into the text box of a conversation.']
  ],
  6: [
    [0.14, 4.1, 'Great! Tarnwick now reads the thread for you in real time'],
    [4.1, 6.59, "so it knows what's being said and picks up your tone."],
    [6.59, 999, `And now just press ${KEY} and you'll get an answer.`]
  ],
  7: [
    [0.11, 3.6, 'Awesome! This, my friend, is zero-prompt AI.'],
    [3.6, 6.26, "And that's it! Now you know the basics of Tarnwick,"],
    [6.26, 7.64, 'now you can go experiment.'],
    [7.64, 9.57, 'A few extra things before I leave you.'],
    [9.57, 12.41, 'If you prefer communicating with your voice,'],
    [12.41, 14.73, 'you can turn on dictation in settings,'],
    // This build dictates on a key of its own, not on fn.
    [14.73, 17.8, 'and just hold the dictation key to dictate.'],
    [17.8, 19.55, 'If you want to see more use cases,'],
    [19.55, 22.93, 'go ahead and watch the tutorials, also in settings.'],
    [22.93, 26.2, 'And finally, after I\'ve said goodbye, click on the Tarnwick'],
    [26.2, 28.51, 'and ask it what it knows about you so far.'],
    [28.51, 30.88, 'Just ping me if you have any questions or feedback.'],
    [30.88, 32.67, "I'm always here, I will always answer."],
    [32.67, 35.6, 'Now, good luck and goodbye. See ya!']
  ]
});

const HOLDS = Object.freeze({
  2: 'Open a "write a new post" window at the top of the LinkedIn page.',
  3: `Press the ${KEY} key at the end of your sentence.`,
  4: `Write what you would like to change, then press ${KEY} again.`,
  5: 'Open a conversation anywhere and click into the text box.'
});

const fill = (text, key) => text.split(KEY).join(key);

/**
 * A clip's narration with the key's name filled in: {cues: [{start, end,
 * text}], hold: text or null}; nothing for a clip that does not exist.
 */
export function narration(clip, keyName = 'right Shift') {
  const cues = CUES[clip];
  if (!cues) return null;
  return {
    cues: cues.map(([start, end, text]) => ({ start, end, text: fill(text, keyName) })),
    hold: HOLDS[clip] ? fill(HOLDS[clip], keyName) : null
  };
}

/** The caption at a time: the text of the last cue active then, or ''. */
export function captionAt(cues, t) {
  let text = '';
  for (const c of cues) if (t >= c.start && t < c.end) text = c.text;
  return text;
}
