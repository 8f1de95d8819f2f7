#!/bin/bash
# Read-only look at the sites (moodle-sites.sh appends the site folders): settings, the functions of the
# areas measured with the capabilities they declare, the stock roles with their context levels, and
# what test data is there.
set -u
for d in "$1" "$2"; do
  . "$d/site.env"
  q() { runuser -u postgres -- psql -d "$DB" -At -F '|' -c "$1"; }
  echo "=== $SITE_NAME ($VERSION) $(q "select value from mdl_config where name='release'")"
  q "select name||'='||value from mdl_config where name in ('debug','debugdisplay','enablewebservices','webserviceprotocols') order by name" | tr '\n' ' '; echo
  echo "-- functions (name|capabilities):"
  q "select name, capabilities from mdl_external_functions where name ~ '^core_(role|cohort|group|enrol)_|^enrol_manual_|^core_course_get_courses|^core_course_get_enrolled|^core_user_get_course_user_profiles|^core_course_search_courses|^core_course_get_categories' order by name"
  echo "-- functions whose name says role:"; q "select name from mdl_external_functions where name ilike '%role%' order by name" | tr '\n' ' '; echo
  echo "-- roles (id|shortname|levels):"
  q "select r.id, r.shortname, string_agg(l.contextlevel::text, ',' order by l.contextlevel) from mdl_role r left join mdl_role_context_levels l on l.roleid=r.id group by r.id, r.shortname order by r.id" | tr '\n' ' '; echo
  echo "-- counts: courses $(q "select count(*) from mdl_course") categories $(q "select count(*) from mdl_course_categories") groups $(q "select count(*) from mdl_groups") cohorts $(q "select count(*) from mdl_cohort") enrol $(q "select count(*) from mdl_enrol") user_enrolments $(q "select count(*) from mdl_user_enrolments") role_assignments $(q "select count(*) from mdl_role_assignments") groups_members $(q "select count(*) from mdl_groups_members") cohort_members $(q "select count(*) from mdl_cohort_members") role_allow_assign $(q "select count(*) from mdl_role_allow_assign") task_adhoc $(q "select count(*) from mdl_task_adhoc") notifications $(q "select count(*) from mdl_notifications") messages $(q "select count(*) from mdl_messages") log $(q "select count(*) from mdl_logstore_standard_log") users $(q "select count(*) from mdl_user") contexts $(q "select count(*) from mdl_context")"
  echo "-- courses: $(q "select id||':'||shortname||':'||category from mdl_course order by id" | tr '\n' ' ') categories: $(q "select id||':'||name||':'||coalesce(idnumber,'') from mdl_course_categories" | tr '\n' ' ')"
  echo "-- enrol plugins: $(q "select value from mdl_config where name='enrol_plugins_enabled'")"
  echo "-- orphans: user contexts $(q "select count(*) from mdl_context c left join mdl_user u on u.id=c.instanceid where c.contextlevel=30 and u.id is null") course contexts $(q "select count(*) from mdl_context c left join mdl_course u on u.id=c.instanceid where c.contextlevel=50 and u.id is null") role_assignments $(q "select count(*) from mdl_role_assignments ra left join mdl_user u on u.id=ra.userid where u.id is null") user_enrolments $(q "select count(*) from mdl_user_enrolments ue left join mdl_user u on u.id=ue.userid where u.id is null")"
  echo "-- max ids: user $(q "select max(id) from mdl_user") course $(q "select max(id) from mdl_course") context $(q "select max(id) from mdl_context")"
  echo "-- services: $(q "select shortname from mdl_external_services order by id" | tr '\n' ' ') roles: $(q "select shortname from mdl_role order by id" | tr '\n' ' ')"
  echo "-- mine (mf*): users $(q "select count(*) from mdl_user where username like 'mf%'") roles $(q "select count(*) from mdl_role where shortname like 'mf%'") services $(q "select count(*) from mdl_external_services where shortname like 'mf%'") courses $(q "select count(*) from mdl_course where shortname like 'mfx%'") cohorts $(q "select count(*) from mdl_cohort where idnumber like 'mfx%' or name like 'mfx%'") categories $(q "select count(*) from mdl_course_categories where name like 'mfx%'")"
done
