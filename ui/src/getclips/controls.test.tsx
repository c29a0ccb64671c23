import { afterEach, describe, expect, it } from "vitest";
import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { RangeSlider } from "./controls";

afterEach(() => {
  document.body.innerHTML = "";
});

/** A slider over 0..120 in steps of 5, starting at [30, 60]; every change is kept. */
function mount(start: [number, number] = [30, 60]) {
  const [value, setValue] = createSignal<[number, number]>(start);
  const changes: Array<[number, number]> = [];
  render(
    () => (
      <RangeSlider min={0} max={120} step={5} value={value()} label="Clip length" format={String}
        onChange={(next) => {
          changes.push(next);
          setValue(next);
        }} />
    ),
    document.body,
  );
  const thumbs = [...document.querySelectorAll<HTMLElement>('[role="slider"]')];
  const press = (thumb: number, key: string) => thumbs[thumb]!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  return { value, changes, thumbs, press };
}

describe("range slider", () => {
  it("draws one track with two thumbs and the chosen part filled between them", () => {
    const { thumbs } = mount();
    expect(document.querySelectorAll('[data-testid="range-track"]')).toHaveLength(1);
    expect(thumbs).toHaveLength(2);
    expect(document.querySelectorAll('input[type="range"]')).toHaveLength(0);
    const fill = document.querySelector<HTMLElement>('[data-testid="range-fill"]')!;
    expect(fill.style.left).toBe("25%");
    expect(fill.style.width).toBe("25%");
    expect(thumbs.map((t) => [t.getAttribute("aria-valuemin"), t.getAttribute("aria-valuemax"), t.getAttribute("aria-valuenow")])).toEqual([
      ["0", "55", "30"],
      ["35", "120", "60"],
    ]);
  });

  it.each([
    ["ArrowRight", 0, [35, 60]],
    ["ArrowUp", 0, [35, 60]],
    ["ArrowLeft", 0, [25, 60]],
    ["PageDown", 0, [0, 60]],
    ["Home", 0, [0, 60]],
    ["End", 0, [55, 60]],
    ["PageUp", 0, [55, 60]],
    ["ArrowDown", 1, [30, 55]],
    ["PageUp", 1, [30, 110]],
    ["End", 1, [30, 120]],
    ["Home", 1, [30, 35]],
  ] as const)("%s on thumb %i moves it by the keyboard's step, never past its neighbour", (key, thumb, expected) => {
    const { value, press } = mount();
    press(thumb, key);
    expect(value()).toEqual(expected);
  });

  it("changes nothing for a key at a thumb's limit or a key that is not a step", () => {
    const { changes, press } = mount([0, 5]);
    press(0, "ArrowLeft");
    press(0, "ArrowRight");
    press(1, "ArrowLeft");
    press(1, "Enter");
    expect(changes).toEqual([]);
  });

  // jsdom has no PointerEvent; a mouse event of the same name reaches the same handler.
  it("moves the nearer thumb to a press on the track, on the step grid", () => {
    const { value } = mount();
    const track = document.querySelector<HTMLElement>('[data-testid="range-track"]')!;
    track.getBoundingClientRect = () => ({ left: 100, width: 240, top: 0, height: 24, right: 340, bottom: 24, x: 100, y: 0, toJSON: () => ({}) });
    // 0.8 of the way: 96 s, nearer the end thumb, onto the grid at 95.
    track.dispatchEvent(new MouseEvent("pointerdown", { clientX: 292, button: 0, bubbles: true }));
    expect(value()).toEqual([30, 95]);
    // Near the start.
    track.dispatchEvent(new MouseEvent("pointerdown", { clientX: 112, button: 0, bubbles: true }));
    expect(value()).toEqual([5, 95]);
  });
});
