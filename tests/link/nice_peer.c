/* An ICE peer built on libnice for the agent tests. It prints its credentials and candidate
 * lines ("ufrag U", "pass P", "cand LINE", "end"), reads the other side's in the same form from
 * standard input, runs the checks and prints "selected LOCAL REMOTE" for the pair it selects.
 * Usage: nice_peer controlling|controlled regular|aggressive */
#include <agent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one end of an ICE session on loopback and talks to the program driving it over standard
   input and output. main first turns the main context by hand until on_gathered sets its flag,
   prints its own description, then blocks reading the other side's. Only after that does it enter
   the main loop, where the checks run and on_selected reports. The loop pointer is global so that
   the quit timer can end that loop. */
static GMainLoop* loop;

static void on_gathered(NiceAgent* agent, guint stream, gpointer data) {
    (void)agent;
    (void)stream;
    *(gboolean*)data = TRUE;
}

static void print_address(const NiceAddress* a, char* out) {
    char ip[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(a, ip);
    sprintf(out, "%s:%u", ip, nice_address_get_port(a));
}

/* Prints a line for each signal, so a reader may see more than one if the agent moves to another
   pair. */
static void on_selected(NiceAgent* agent, guint stream, guint component, NiceCandidate* local,
                        NiceCandidate* remote, gpointer data) {
    (void)agent;
    (void)stream;
    (void)component;
    (void)data;
    char l[80], r[80];
    print_address(&local->addr, l);
    print_address(&remote->addr, r);
    printf("selected %s %s\n", l, r);
    /* Standard output to a pipe is fully buffered; without the flush the line would wait there
       until the process exits. */
    fflush(stdout);
}

static void on_receive(NiceAgent* agent, guint stream, guint component, guint len, gchar* buf,
                       gpointer data) {
    (void)agent, (void)stream, (void)component, (void)len, (void)buf, (void)data;
}

static gboolean quit(gpointer data) {
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    /* Only the count is checked: a first word other than "controlling" means controlled, a second
       other than "regular" means aggressive. */
    if (argc != 3) return 2;
    const gboolean controlling = strcmp(argv[1], "controlling") == 0;
    const gboolean regular = strcmp(argv[2], "regular") == 0;
    loop = g_main_loop_new(NULL, FALSE);
    NiceAgent* agent = nice_agent_new_full(
        g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
        regular ? NICE_AGENT_OPTION_REGULAR_NOMINATION : NICE_AGENT_OPTION_NONE);
    g_object_set(agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE, NULL);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    /* Giving an address keeps libnice from listing the machine's interfaces, so candidates come
       from loopback alone. */
    nice_agent_add_local_address(agent, &local);
    gboolean gathered = FALSE;
    /* Connected before gathering starts so the signal cannot be missed; the flag's address stays
       valid because main does not return meanwhile. */
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathered), &gathered);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected), NULL);
    const guint stream = nice_agent_add_stream(agent, 1);
    /* libnice needs a receiver attached to the component for its sockets to be served, even though
       on_receive drops the data. */
    nice_agent_attach_recv(agent, stream, 1, g_main_loop_get_context(loop), on_receive, NULL);
    nice_agent_gather_candidates(agent, stream);
    while (!gathered) g_main_context_iteration(g_main_loop_get_context(loop), TRUE);

    gchar *ufrag = NULL, *pass = NULL;
    nice_agent_get_local_credentials(agent, stream, &ufrag, &pass);
    printf("ufrag %s\npass %s\n", ufrag, pass);
    GSList* cands = nice_agent_get_local_candidates(agent, stream, 1);
    for (GSList* i = cands; i; i = i->next) {
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, i->data);
        printf("cand %s\n", strncmp(sdp, "a=", 2) == 0 ? sdp + 2 : sdp); /* ours has no "a=" */
        g_free(sdp);
    }
    printf("end\n");
    fflush(stdout);

    char line[1024], remote_ufrag[256] = "", remote_pass[256] = "";
    GSList* remote = NULL;
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (strncmp(line, "ufrag ", 6) == 0)
            snprintf(remote_ufrag, sizeof remote_ufrag, "%s", line + 6);
        if (strncmp(line, "pass ", 5) == 0)
            snprintf(remote_pass, sizeof remote_pass, "%s", line + 5);
        if (strncmp(line, "cand ", 5) == 0) {
            /* libnice parses a whole SDP attribute, so the "a=" left off on the wire is put back. */
            gchar* sdp = g_strconcat("a=", line + 5, NULL);
            NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, sdp);
            g_free(sdp);
            if (c) remote = g_slist_append(remote, c);
        }
        if (strcmp(line, "end") == 0) break;
    }
    /* Credentials go in before the candidates, because the checks that the candidates start are
       signed with them. */
    nice_agent_set_remote_credentials(agent, stream, remote_ufrag, remote_pass);
    nice_agent_set_remote_candidates(agent, stream, 1, remote);
    /* The run lasts 8 seconds and exits with 0 whether or not a pair was selected; only a
       "selected" line tells success. */
    g_timeout_add(8000, quit, NULL);
    g_main_loop_run(loop);
    return 0;
}
