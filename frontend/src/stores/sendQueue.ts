// The window's one send queue, wired to the back end's steering command and the chat view's toast.
import { invoke, invokeQuietly } from '../ipc/invoke';
import { SendQueue } from '../session/sendQueue';
import { useActionToast } from './actionToast';

export const sendQueue = new SendQueue({
  steer: (sessionId, text, images) => invoke<boolean>('agent_steer', { sessionId, text, images }),
  register: (st, clientMessageId, content) =>
    invokeQuietly('session_register_user_message', { workingDir: st.workingDir, sessionId: st.sessionId, clientMessageId, content }),
  newClientId: () => crypto.randomUUID(),
  notify: (text, error) => useActionToast().show(text, error),
});
