import { defineStore } from 'pinia';

export const TOAST_MS = 6_000;

export const useActionToast = defineStore('actionToast', {
  state: () => ({ message: '', error: false, visible: false, timer: 0 as ReturnType<typeof setTimeout> | 0 }),
  actions: {
    show(message: string, error = false) {
      if (this.timer) clearTimeout(this.timer);
      this.message = message;
      this.error = error;
      this.visible = true;
      this.timer = setTimeout(() => this.dismiss(), TOAST_MS);
    },
    dismiss() {
      if (this.timer) clearTimeout(this.timer);
      this.timer = 0;
      this.visible = false;
    },
  },
});
