import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { ActionsMenu } from "./ActionsMenu";

let dispose: (() => void) | null = null;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
};

function mount() {
  dispose = render(
    () => (
      <>
        <ActionsMenu label="First clip">
          <button type="button" data-testid="first-item">Download</button>
        </ActionsMenu>
        <ActionsMenu label="Second clip">
          <button type="button" data-testid="second-item">Download</button>
        </ActionsMenu>
        <button type="button" data-testid="elsewhere">Elsewhere</button>
      </>
    ),
    document.body,
  );
  const menus = [...document.querySelectorAll<HTMLDetailsElement>('[data-testid="actions-menu"]')];
  const openMenus = () => menus.map((m) => m.open);
  const open = async (i: number) => {
    menus[i]!.querySelector("summary")!.click();
    await settle();
  };
  return { menus, openMenus, open };
}

describe("clip actions menu", () => {
  it("is open for one clip at a time", async () => {
    const { openMenus, open } = mount();
    await open(0);
    expect(openMenus()).toEqual([true, false]);
    await open(1);
    expect(openMenus()).toEqual([false, true]);
  });

  it("closes on Escape and gives the focus back to its button", async () => {
    const { menus, openMenus, open } = mount();
    await open(0);
    const item = document.querySelector<HTMLButtonElement>('[data-testid="first-item"]')!;
    item.focus();
    item.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(openMenus()).toEqual([false, false]);
    expect(document.activeElement).toBe(menus[0]!.querySelector("summary"));
  });

  it("closes when the focus leaves it, and stays open while it moves inside", async () => {
    const { menus, openMenus, open } = mount();
    await open(0);
    const summary = menus[0]!.querySelector("summary")!;
    summary.focus();
    document.querySelector<HTMLButtonElement>('[data-testid="first-item"]')!.focus();
    await settle();
    expect(openMenus()).toEqual([true, false]);
    document.querySelector<HTMLButtonElement>('[data-testid="elsewhere"]')!.focus();
    await settle();
    expect(openMenus()).toEqual([false, false]);
  });

  it("closes on a press elsewhere on the page, not on a press on its items", async () => {
    const { openMenus, open } = mount();
    await open(0);
    const press = (target: Element) => target.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    press(document.querySelector('[data-testid="first-item"]')!);
    await settle();
    expect(openMenus()).toEqual([true, false]);
    press(document.body);
    await settle();
    expect(openMenus()).toEqual([false, false]);
  });
});
