// The speaker menu of a line: opened from its chip, placed below it (above
// near the window's bottom), one entry per speaker with the current one
// checked, a new speaker and no speaker. It closes on a choice, Escape, a
// press outside it, a resize or a scroll of the text, and gives the focus
// back to the chip when it held it.
import { createSignal, For, onCleanup, Show, type Accessor, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { assignSpeaker, newSpeakerFor, type Diarised, type RosterEntry, type TranscriptEdits } from "./model";
import { NO_SPEAKER_COLOUR, speakerColour } from "./records";

type Operation = (edits: TranscriptEdits) => TranscriptEdits | null;

const MENU_WIDTH = 240;

export interface MenuPlace {
  seg: number;
  top: number;
  left: number;
  /** The chip that opened the menu: focus goes back to it when the menu closes by key. */
  chip: HTMLElement;
}

/** Where the speaker menu goes: below the chip, else above it, inside the window's edges. */
export function placeMenu(chip: { top: number; bottom: number; left: number }, rows: number, view: { width: number; height: number }): { top: number; left: number } {
  const left = Math.min(Math.max(8, chip.left), Math.max(8, view.width - 8 - MENU_WIDTH));
  const height = 56 + 36 * rows;
  const below = chip.bottom + 6;
  return { left, top: below + height > view.height ? Math.max(8, chip.top - 6 - height) : below };
}

export interface SpeakerMenuControl {
  place: Accessor<MenuPlace | null>;
  /** Opens the menu of line `seg` under its chip; `rows` is how many entries it will list. */
  open: (seg: number, chip: HTMLElement, rows: number) => void;
  close: () => void;
  ref: (el: HTMLDivElement) => void;
}

export function createSpeakerMenu(): SpeakerMenuControl {
  const [place, setPlace] = createSignal<MenuPlace | null>(null);
  let menuEl: HTMLDivElement | undefined;
  const items = () => [...(menuEl?.querySelectorAll<HTMLElement>("[role=menuitem], [role=menuitemradio]") ?? [])];

  const open = (seg: number, chip: HTMLElement, rows: number) => {
    setPlace({ seg, chip, ...placeMenu(chip.getBoundingClientRect(), rows, { width: window.innerWidth, height: window.innerHeight }) });
    // The menu takes focus: its current speaker's entry, else its first.
    queueMicrotask(() => (menuEl?.querySelector<HTMLElement>("[aria-checked=true]") ?? items()[0])?.focus());
  };
  /** Closes the menu; focus inside it goes back to the chip that opened it, not to the page. */
  const close = () => {
    const chip = place()?.chip;
    const focused = Boolean(menuEl?.contains(document.activeElement));
    setPlace(null);
    if (focused && chip?.isConnected) chip.focus({ preventScroll: true });
  };

  const onDocumentPress = (e: PointerEvent) => {
    if (place() && menuEl && !menuEl.contains(e.target as Node)) close();
  };
  const onDocumentKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && place()) {
      e.preventDefault();
      close();
    }
  };
  document.addEventListener("pointerdown", onDocumentPress, true);
  document.addEventListener("keydown", onDocumentKey);
  window.addEventListener("resize", close);
  onCleanup(() => {
    document.removeEventListener("pointerdown", onDocumentPress, true);
    document.removeEventListener("keydown", onDocumentKey);
    window.removeEventListener("resize", close);
  });

  return { place, open, close, ref: (el) => (menuEl = el) };
}

/** Arrow keys, Home and End move through the entries; Tab leaves and closes the menu. */
function onMenuKey(e: KeyboardEvent, menu: HTMLElement, close: () => void) {
  const items = [...menu.querySelectorAll<HTMLElement>("[role=menuitem], [role=menuitemradio]")];
  const at = items.indexOf(document.activeElement as HTMLElement);
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    const step = e.key === "ArrowDown" ? 1 : -1;
    items[(at + step + items.length) % items.length]?.focus();
  } else if (e.key === "Home" || e.key === "End") {
    e.preventDefault();
    (e.key === "Home" ? items[0] : items[items.length - 1])?.focus();
  } else if (e.key === "Tab") {
    // Tab leaves the menu, which must not stay open behind the focus.
    e.preventDefault();
    close();
  }
}

export function SpeakerMenu(props: {
  control: SpeakerMenuControl;
  roster: Accessor<RosterEntry[]>;
  diarised: Diarised;
  /** The speaker of the line the menu is open for, null for none. */
  current: number | null;
  speakerName: (id: number) => string;
  apply: (operation: Operation) => void;
}): JSX.Element {
  const control = props.control;
  let menuEl!: HTMLDivElement;
  const choose = (operation: Operation) => {
    props.apply(operation);
    control.close();
  };
  return (
    <Show when={control.place()}>
      {(place) => (
        <div
          ref={(el) => {
            menuEl = el;
            control.ref(el);
          }}
          data-speaker-menu
          role="menu"
          aria-label={t("transcripts.speakerMenu.title")}
          class="fixed z-40 w-60 rounded-box border border-base-300 bg-base-100 p-1 shadow-xl"
          onKeyDown={(e) => onMenuKey(e, menuEl, control.close)}
          onFocusOut={(e) => {
            // Focus that leaves the menu (a click elsewhere, the window) closes it.
            if (e.relatedTarget && !menuEl.contains(e.relatedTarget as Node)) control.close();
          }}
          style={{ top: `${place().top}px`, left: `${place().left}px` }}
          data-testid="speaker-menu"
        >
          <p class="px-3 py-2 text-xs font-semibold uppercase tracking-wide opacity-70">{t("transcripts.speakerMenu.title")}</p>
          <ul class="menu menu-sm w-full p-0">
            <For each={props.roster()}>
              {(entry) => (
                <li>
                  <button
                    type="button"
                    role="menuitemradio"
                    aria-checked={props.current === entry.id}
                    onClick={() => choose((e) => assignSpeaker(e, props.diarised, place().seg, entry.id))}
                  >
                    <span class="size-2.5 rounded-full" style={{ background: speakerColour(entry.id) }} />
                    <span class="flex-1 truncate">{props.speakerName(entry.id)}</span>
                    <Show when={props.current === entry.id}>
                      <Icon name="check" class="size-4" />
                    </Show>
                  </button>
                </li>
              )}
            </For>
            <li>
              <button type="button" role="menuitem" onClick={() => choose((e) => newSpeakerFor(e, props.diarised, place().seg))}>
                <Icon name="plus" class="size-4" />
                {t("transcripts.speakerMenu.newSpeaker")}
              </button>
            </li>
            <Show when={props.current !== null}>
              <li>
                <button type="button" role="menuitem" onClick={() => choose((e) => assignSpeaker(e, props.diarised, place().seg, 0))}>
                  <span class="size-2.5 rounded-full" style={{ background: NO_SPEAKER_COLOUR }} />
                  {t("transcripts.common.noSpeaker")}
                </button>
              </li>
            </Show>
          </ul>
        </div>
      )}
    </Show>
  );
}
