// The library's sound effects for censoring, asked for once per open panel,
// and the one preview that may play at a time.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { fileSrc, invoke } from "../../bridge";

export interface SoundEffect {
  id: string;
  name: string;
  description: string;
  path: string;
}

export interface SfxList {
  /** Null until the list arrives (or when it failed). */
  items: Accessor<SoundEffect[] | null>;
  failed: Accessor<boolean>;
  reload: () => Promise<void>;
  /** The id whose preview plays, if any. */
  previewing: Accessor<string | null>;
  togglePreview: (item: SoundEffect) => void;
  stopPreview: () => void;
}

export function createSfxList(): SfxList {
  const [items, setItems] = createSignal<SoundEffect[] | null>(null);
  const [failed, setFailed] = createSignal(false);
  const [previewing, setPreviewing] = createSignal<string | null>(null);
  let audio: HTMLAudioElement | null = null;
  let generation = 0;

  const reload = async () => {
    const mine = ++generation;
    setFailed(false);
    try {
      const list = await invoke("list_assets", { kind: "sfx" });
      if (mine !== generation) return;
      setItems(Array.isArray(list) ? list : []);
    } catch {
      if (mine === generation) setFailed(true);
    }
  };

  const stopPreview = () => {
    audio?.pause();
    audio = null;
    setPreviewing(null);
  };

  const togglePreview = (item: SoundEffect) => {
    const same = previewing() === item.id;
    stopPreview();
    if (same) return;
    const el = new Audio(fileSrc(item.path));
    audio = el;
    setPreviewing(item.id);
    const done = () => {
      if (audio === el) stopPreview();
    };
    el.addEventListener("ended", done);
    el.addEventListener("error", done);
    // A preview that cannot play stops silently.
    el.play().catch(done);
  };

  void reload();
  onCleanup(() => {
    generation++;
    stopPreview();
  });
  return { items, failed, reload, previewing, togglePreview, stopPreview };
}
