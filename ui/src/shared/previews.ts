// Still previews of videos in long lists.
//
// A <video> element holds a media player and, while it loads, one of the
// browser's six connections to the backend. Two dozen of them starve the
// page's own commands (and the next page's) and take hundreds of
// milliseconds to tear down when the page is left. So previews load a few at
// a time, the frame is copied onto a canvas, and the player is let go as soon
// as the frame is there.

/** Previews loading at once: the rest of the connections stay free for commands. */
export const PREVIEW_LOADS = 3;
/** A preview that shows no frame by then stays a live video and frees its place. */
export const PREVIEW_PATIENCE_MS = 15_000;

export type Release = () => void;

/**
 * Runs tasks at most `limit` at a time, in the order they were queued. A task
 * gets `done` to free its place (calling it twice frees one place); `enqueue`
 * returns a cancel that drops a waiting task, or frees a running one's place.
 */
export function createLoadQueue(limit: number) {
  const waiting: Array<{ run: (done: Release) => void; started: boolean; finished: boolean }> = [];
  let running = 0;

  const pump = () => {
    while (running < limit && waiting.length > 0) {
      const task = waiting.shift()!;
      task.started = true;
      running++;
      task.run(() => finish(task));
    }
  };
  const finish = (task: { finished: boolean }) => {
    if (task.finished) return;
    task.finished = true;
    running--;
    pump();
  };

  const enqueue = (run: (done: Release) => void): Release => {
    const task = { run, started: false, finished: false };
    waiting.push(task);
    pump();
    return () => {
      if (task.started) return finish(task);
      const at = waiting.indexOf(task);
      if (at >= 0) waiting.splice(at, 1);
      task.finished = true;
    };
  };

  return { enqueue, running: () => running, waiting: () => waiting.length };
}

/** Stops a video's loading and frees its player and connection. */
export function releaseVideo(video: HTMLVideoElement): void {
  video.removeAttribute("src");
  video.load();
}

/** Between tries at a frame the player said it had but did not give. */
export const FRAME_RETRY_MS = 50;

/**
 * Copies the frame a video shows onto a canvas of the video's size; false when
 * it cannot. Under load the player can say it has the frame (its ready state,
 * its "seeked") a moment before it hands it over: the copy then draws nothing,
 * which counts as not copied.
 */
export function copyFrame(video: HTMLVideoElement, canvas: HTMLCanvasElement): boolean {
  if (video.videoWidth <= 0 || video.videoHeight <= 0) return false;
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return false;
  context.drawImage(video, 0, 0, canvas.width, canvas.height);
  return !isBlank(context, canvas.width, canvas.height);
}

/** True when the centre and the four quarter points of the canvas are all fully transparent. */
function isBlank(context: CanvasRenderingContext2D, width: number, height: number): boolean {
  const points = [[1, 1], [1, 3], [3, 1], [3, 3], [2, 2]] as const;
  return points.every(([x, y]) => context.getImageData(Math.floor((width * x) / 4), Math.floor((height * y) / 4), 1, 1).data[3] === 0);
}

const previews = createLoadQueue(PREVIEW_LOADS);

/**
 * Loads `src` into `video` when its turn comes, moves to `startSecs` (or the
 * end of a shorter video), and calls `onStill` once the frame is on `canvas`
 * and the player is released. A video that fails is released with nothing
 * drawn; one that shows no frame in time keeps playing its part as a live
 * preview. The returned release ends it all (the page was left).
 */
export function loadStill(
  video: HTMLVideoElement,
  canvas: HTMLCanvasElement,
  src: string,
  startSecs: number,
  onStill: () => void,
  queue = previews,
): Release {
  let settled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let retry: ReturnType<typeof setTimeout> | undefined;
  let free: Release = () => {};
  const listeners: Array<[string, EventListener]> = [];
  const on = (name: string, handler: EventListener) => {
    video.addEventListener(name, handler);
    listeners.push([name, handler]);
  };
  const settle = (release: boolean) => {
    if (settled) return;
    settled = true;
    clearTimeout(timer);
    clearTimeout(retry);
    listeners.forEach(([name, handler]) => video.removeEventListener(name, handler));
    if (release) releaseVideo(video);
    free();
  };
  const capture = () => {
    clearTimeout(retry);
    if (settled || video.seeking || video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) return;
    if (!copyFrame(video, canvas)) {
      // No media event follows a frame that comes late: look again shortly
      // (until the patience runs out).
      retry = setTimeout(capture, FRAME_RETRY_MS);
      return;
    }
    settle(true);
    onStill();
  };

  const cancel = queue.enqueue((done) => {
    free = done;
    on("loadedmetadata", () => {
      const end = Number.isFinite(video.duration) ? video.duration : startSecs;
      video.currentTime = Math.min(startSecs, end);
    });
    on("seeked", capture);
    on("loadeddata", capture);
    on("error", () => settle(true));
    timer = setTimeout(() => settle(false), PREVIEW_PATIENCE_MS);
    video.preload = "metadata";
    video.muted = true;
    video.src = src;
  });

  return () => {
    cancel();
    settle(false);
    if (video.hasAttribute("src")) releaseVideo(video);
  };
}
