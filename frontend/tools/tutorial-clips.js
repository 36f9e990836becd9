// Makes the onboarding's seven tutorial clips (static/onboarding/Nonboarding.mp4)
// from the narration table: each cue spoken (espeak-ng) at its start, over a
// card naming the step, VP9 and Opus in a WebM container: the program's web
// views play media through GStreamer, which without H.264 and AAC decoders
// takes no MP4 at all. The files keep the addresses the pages ask for; the
// program serves them by their content, as video/webm.
// Run by hand after the narration changes (needs ffmpeg and espeak-ng); the
// clips are committed, so the build does not need either.
//   node tools/tutorial-clips.js
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { narration, CLIP_COUNT } from '../src/lib/tutorial/narration.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'static', 'onboarding');
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const TITLES = {
  1: 'Welcome',
  2: 'Start a post',
  3: 'Write, then tap the key',
  4: 'Change it',
  5: 'Open a conversation',
  6: 'Tap the key to answer',
  7: 'You know the basics'
};

function seconds(file) {
  const s = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Number(String(s).trim());
}

mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'tutorial-clips-'));
try {
  for (let clip = 1; clip <= CLIP_COUNT; clip++) {
    const { cues } = narration(clip, 'right Shift');
    const inputs = [];
    const delays = [];
    let length = 0;
    cues.forEach((c, i) => {
      const wav = join(work, `${clip}-${i}.wav`);
      execFileSync('espeak-ng', ['-v', 'en-us', '-s', '165', '-w', wav, c.text]);
      const spoken = seconds(wav);
      // A cue the narration holds to the end gets its spoken length.
      const end = c.end >= 999 ? c.start + spoken + 0.6 : c.end;
      length = Math.max(length, end);
      inputs.push('-i', wav);
      delays.push(`[${i}:a]adelay=${Math.round(c.start * 1000)}:all=1[a${i}]`);
    });
    const mix = `${delays.join(';')};${cues.map((_, i) => `[a${i}]`).join('')}amix=inputs=${cues.length}:normalize=0,apad[aout]`;
    const title = join(work, `${clip}.txt`);
    writeFileSync(title, TITLES[clip]);
    const video =
      `color=c=0x1d1b19:s=640x360:r=12:d=${length.toFixed(2)},` +
      `drawbox=x=260:y=84:w=120:h=120:color=0xe8712a@1:t=fill,` +
      `drawtext=fontfile=${FONT}:textfile=${title}:fontcolor=0xf5efe6:fontsize=30:x=(w-text_w)/2:y=236,` +
      `drawtext=fontfile=${FONT}:text='${clip} / ${CLIP_COUNT}':fontcolor=0xb8b0a6:fontsize=16:x=(w-text_w)/2:y=286[vout]`;
    execFileSync('ffmpeg', [
      '-y', '-v', 'error',
      ...inputs,
      '-filter_complex', `${mix};${video}`,
      '-map', '[vout]', '-map', '[aout]',
      '-t', length.toFixed(2),
      '-c:v', 'libvpx-vp9', '-b:v', '0', '-crf', '50', '-deadline', 'good', '-row-mt', '1',
      '-c:a', 'libopus', '-b:a', '24k', '-ac', '1',
      '-f', 'webm',
      join(out, `${clip}onboarding.mp4`)
    ]);
    console.log(`clip ${clip}: ${length.toFixed(2)} s`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
