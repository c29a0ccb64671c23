// jsdom has no modal dialogs: showModal and close set and clear the open
// attribute, and close tells its listeners as the browser does.
export function giveDialogsModal(): void {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
}
