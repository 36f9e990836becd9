// The memory map's first layout, stepped off the page's thread (see maplayout.js).
import { unfold, STEPS_PER_MESSAGE } from './maplayout.js';

self.onmessage = (e) => {
  unfold(e.data, STEPS_PER_MESSAGE, (message, transfer) => self.postMessage(message, transfer));
};
