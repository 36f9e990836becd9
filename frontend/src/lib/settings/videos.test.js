import { describe, it, expect } from 'vitest';
import { VIDEOS, offeredVideos, readSources, videoForPage, loadSources } from './videos.js';

describe('tutorial video catalogue', () => {
  it('offers only slugs with text and an address, in catalogue order', () => {
    const addresses = {
      'mcp-tutorial': 'https://v.example.com/mcp.mp4',
      'aquarium-tutorial': 'https://v.example.com/aq.mp4',
      'unknown-tutorial': 'https://v.example.com/x.mp4'
    };
    const offered = offeredVideos(addresses);
    expect(offered.map((v) => [v.slug, v.page, v.url, v.title])).toEqual([
      ['aquarium-tutorial', 'aquarium', 'https://v.example.com/aq.mp4', 'The aquarium'],
      ['mcp-tutorial', 'mcp', 'https://v.example.com/mcp.mp4', 'MCP']
    ]);
    // A slug whose display text is missing is not offered either.
    const noText = offeredVideos(addresses, VIDEOS, { 'mcp-tutorial': { title: 'MCP', description: '' } });
    expect(noText.map((v) => v.slug)).toEqual(['mcp-tutorial']);
    expect(offeredVideos({})).toEqual([]);
    expect(videoForPage(offered, 'mcp')?.slug).toBe('mcp-tutorial');
    expect(videoForPage(offered, 'dictation')).toBeNull();
  });

  it.each([
    [{ videos: { a: ' https://x.example/a.mp4 ', b: 'javascript:alert(1)', c: 7 }, playlist: 'https://p.example/l' },
      { videos: { a: 'https://x.example/a.mp4' }, playlist: 'https://p.example/l' }],
    [{ videos: [], playlist: '' }, { videos: {}, playlist: null }],
    [null, { videos: {}, playlist: null }],
    ['text', { videos: {}, playlist: null }]
  ])('reads the sources %j', (reply, expected) => expect(readSources(reply)).toEqual(expected));

  it('a failed read offers nothing', async () => {
    expect(await loadSources(() => Promise.reject('Command tutorial_videos not found'))).toEqual({
      videos: {},
      playlist: null
    });
  });
});
