// The filmstrip's decoded stills, by path. A still is drawn only once
// decoded, so painting never waits on a decode; one that failed to load is
// asked again a little later, a few times.
import { createSignal, onCleanup } from "solid-js";
import { fileSrc } from "../bridge";

/** Decoded stills kept at once; the oldest go first. */
const MAX_PICTURES = 1500;
const PICTURE_TRIES = 3;

export interface Picture {
  image: HTMLImageElement;
  ready: boolean;
}

/** Made inside a component: its stills stop being retried when the component goes. */
export function createPictureCache() {
  const pictures = new Map<string, Picture | null>();
  const failures = new Map<string, number>();
  const [version, setVersion] = createSignal(0);
  let closed = false;
  onCleanup(() => (closed = true));

  /** The still at `path`, its decode started on first ask; null while a failed one waits for its retry. */
  const picture = (path: string): Picture | null => {
    let entry = pictures.get(path);
    if (entry === undefined) {
      const image = new Image();
      const made = { image, ready: false };
      entry = made;
      pictures.set(path, made);
      if (pictures.size > MAX_PICTURES) pictures.delete(pictures.keys().next().value!);
      image.src = fileSrc(path);
      image
        .decode()
        .then(() => (made.ready = true))
        .catch(() => {
          const n = (failures.get(path) ?? 0) + 1;
          failures.set(path, n);
          pictures.set(path, null);
          if (n < PICTURE_TRIES) setTimeout(() => !closed && pictures.get(path) === null && (pictures.delete(path), setVersion((v) => v + 1)), 1000 * n);
        })
        .finally(() => setVersion((v) => v + 1));
    }
    return entry;
  };

  /** Changes whenever a still is decoded, fails or may be asked again. */
  return { picture, version };
}
