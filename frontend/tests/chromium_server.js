// One Debian chromium for the whole page-test run: each group of tests
// still gets a context of its own (its own storage, cache and pages, as
// fresh as a new profile), without paying a browser's start and stop, about
// 2.5 s on a loaded machine, for each of them.
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // The program's web views play media without a gesture first.
  '--autoplay-policy=no-user-gesture-required'
];

/** @param {import('vitest/node').TestProject} project */
export default async function setup(project) {
  if (!existsSync(CHROMIUM)) return undefined;
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  project.provide('chromiumEndpoint', server.wsEndpoint());
  return () => server.close();
}
