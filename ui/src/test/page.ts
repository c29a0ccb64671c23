// The set-up every page test shares: a fresh mock bridge and storage for each
// test with the page's tour already seen, and whatever the test mounted
// removed after it.
import { afterEach, beforeEach } from "vitest";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { markTourSeen } from "../tour/seen";

export interface PageTest {
  bridge: MockBridge;
  dispose: (() => void) | null;
}

export function usePageTest(tour: string): PageTest {
  const page: PageTest = { bridge: createMockBridge(), dispose: null };
  beforeEach(() => {
    page.bridge = createMockBridge();
    setBridge(page.bridge);
    localStorage.clear();
    markTourSeen(tour);
  });
  afterEach(() => {
    page.dispose?.();
    page.dispose = null;
    document.body.innerHTML = "";
  });
  return page;
}
