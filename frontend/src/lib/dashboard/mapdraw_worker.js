// The memory map's frames drawn off the page's thread (see mapoffscreen.js).
import { offscreenDrawer } from './mapoffscreen.js';

const take = offscreenDrawer((message) => self.postMessage(message));
self.onmessage = (e) => take(e.data);
