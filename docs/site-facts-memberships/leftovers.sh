#!/bin/bash
# Read only: the rows newer than the ids given (context, task_adhoc, block_instances, sessions, user_preferences
# of admin), to see what a visit of the admin pages leaves behind.
#   leftovers.sh M45_CONTEXT M45_TASK M50_CONTEXT M50_TASK SITE45 SITE50
set -u
args=("$@")
for i in 0 1; do
  d=${args[$((4 + i))]}; ctx=${args[$((2 * i))]}; task=${args[$((2 * i + 1))]}
  . "$d/site.env"
  q() { runuser -u postgres -- psql -d "$DB" -At -F '|' -c "$1"; }
  echo "=== $SITE_NAME"
  echo "contexts > $ctx (id|level|instance|path):"; q "select id, contextlevel, instanceid, path from mdl_context where id > $ctx order by id"
  echo "blocks on those:"; q "select b.id, b.blockname, b.parentcontextid, b.pagetypepattern from mdl_block_instances b join mdl_context c on c.instanceid=b.id and c.contextlevel=80 where c.id > $ctx"
  echo "task_adhoc > $task:"; q "select id, classname, component, userid, timecreated from mdl_task_adhoc where id > $task order by id"
  echo "all task_adhoc:"; q "select id, classname, timecreated from mdl_task_adhoc order by id"
  echo "admin: $(q "select lastlogin, currentlogin, lastaccess from mdl_user where username='admin'")"; q "select count(*) from mdl_sessions where userid=(select id from mdl_user where username='admin')"
done
