import type { Component } from "solid-js";

export const APP_NAME = "Brolvek";

export const App: Component = () => (
  <main class="min-h-screen flex items-center justify-center bg-base-100 text-base-content">
    <div class="text-center">
      <h1 class="text-4xl font-semibold tracking-tight">{APP_NAME}</h1>
      <p class="mt-2 font-mono text-sm opacity-70" data-testid="app-version">
        {__APP_VERSION__}
      </p>
    </div>
  </main>
);
