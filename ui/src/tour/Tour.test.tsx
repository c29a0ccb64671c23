import { afterEach, describe, expect, it, vi } from "vitest";
import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { createTourSeen, openCollapsedAncestors, Tour, type TourStep } from "./Tour";
import { isTourSeen } from "./seen";
import { configureTour } from "../getclips/tours";

const steps: TourStep[] = [
  { id: "one", title: "getClips.tour.source.intro.title", body: "getClips.tour.source.intro.body" },
  { id: "two", title: "getClips.tour.configure.intro.title", body: "getClips.tour.configure.intro.body" },
  { id: "three", title: "getClips.tour.source.link.title", body: "getClips.tour.source.link.body" },
];

afterEach(() => {
  document.body.innerHTML = "";
  localStorage.clear();
});

const key = (k: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));

describe("tour", () => {
  it("Escape on the second step ends it as skipped and marks it seen; keys never reach the page", async () => {
    const pageKeys = vi.fn();
    document.addEventListener("keydown", pageKeys);
    const entered: Array<string | null> = [];
    const ends: string[] = [];
    render(() => {
      const { seen, finish } = createTourSeen("get-clips");
      return (
        <Tour
          open={!seen()}
          steps={steps}
          onStep={(id) => entered.push(id)}
          onEnd={(reason) => {
            ends.push(reason);
            finish();
          }}
        />
      );
    }, document.body);
    const primary = () => [...document.querySelectorAll("button")].find((b) => b.classList.contains("btn-primary"))!;
    expect(primary().textContent).toBe("Continue");
    primary().click();
    expect(document.querySelector("#tour-title")!.textContent).toBe("Configure your clips");
    expect(document.querySelector("b")!.textContent).toBe("Get clips");
    key("a");
    key("Escape");
    expect(ends).toEqual(["skipped"]);
    expect(entered).toEqual(["one", "two", null]);
    expect(isTourSeen("get-clips")).toBe(true);
    expect(document.querySelector('[data-testid="tour"]')).toBeNull();
    expect(pageKeys).not.toHaveBeenCalled();
    document.removeEventListener("keydown", pageKeys);
  });

  it("finishes on the last step, and Tab moves between the two buttons", async () => {
    const onEnd = vi.fn();
    render(() => <Tour open steps={steps.slice(0, 1)} onEnd={onEnd} />, document.body);
    await Promise.resolve();
    const [skip, finish] = [...document.querySelectorAll("button")];
    expect(finish!.textContent).toBe("Finish");
    expect(document.activeElement).toBe(finish);
    key("Tab");
    expect(document.activeElement).toBe(skip);
    key("Tab");
    expect(document.activeElement).toBe(finish);
    finish!.click();
    expect(onEnd).toHaveBeenCalledWith("completed");
  });

  it("shows nothing without steps or while closed", () => {
    const [open, setOpen] = createSignal(false);
    render(() => <Tour open={open()} steps={steps} onEnd={() => {}} />, document.body);
    expect(document.querySelector('[data-testid="tour"]')).toBeNull();
    setOpen(true);
    expect(document.querySelector('[data-testid="tour"]')).not.toBeNull();
  });

  it("opens the collapsed sections around a target", () => {
    document.body.innerHTML = `
      <div class="collapse"><input type="checkbox" id="outer">
        <div class="collapse"><input type="checkbox" id="inner" checked>
          <span id="target">x</span>
        </div>
      </div>`;
    expect(openCollapsedAncestors(document.getElementById("target")!)).toBe(true);
    expect((document.getElementById("outer") as HTMLInputElement).checked).toBe(true);
    expect(openCollapsedAncestors(document.getElementById("target")!)).toBe(false);
  });
});

describe("configure tour", () => {
  it("points its key step at the key field once the cloud model is chosen, and back", async () => {
    const boxes: Record<string, DOMRect> = {
      "provider-openai": new DOMRect(100, 100, 200, 80),
      "openai-key": new DOMRect(100, 400, 300, 40),
    };
    for (const [name, box] of Object.entries(boxes)) {
      const el = document.createElement("div");
      el.setAttribute("data-tour", name);
      el.getBoundingClientRect = () => box;
      document.body.append(el);
    }
    Element.prototype.scrollIntoView = () => {};
    const [provider, setProvider] = createSignal("local");
    const entered: Array<string | null> = [];
    render(() => <Tour open steps={configureTour(provider())} onStep={(id) => entered.push(id)} onEnd={() => {}} />, document.body);
    const primary = () => [...document.querySelectorAll("button")].find((b) => b.classList.contains("btn-primary"))!;
    primary().click();
    primary().click();
    const hole = () => document.querySelector<HTMLElement>('[data-testid="tour"] > div')!.style;
    const title = () => document.querySelector("#tour-title")!.textContent;
    await vi.waitFor(() => expect([hole().top, hole().height]).toEqual(["92px", "96px"]));
    const builtInTitle = title();
    setProvider("openai");
    await vi.waitFor(() => expect([hole().top, hole().height]).toEqual(["392px", "56px"]));
    expect(title()).not.toBe(builtInTitle);
    expect(entered).toEqual(["intro", "model", "api-key", "api-key"]);
    setProvider("local");
    await vi.waitFor(() => expect(hole().top).toBe("92px"));
    expect(title()).toBe(builtInTitle);
  });
});
